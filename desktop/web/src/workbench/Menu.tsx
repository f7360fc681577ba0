// The application bar's dropdown menus: entries with groups (a separator
// between groups), checkable and disabled entries, and submenus; keyboard
// and pointer both work. Labels are text, never markup.
import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';
import { Glyph } from './icons';

export interface MenuEntry {
  id: string;
  label: string;
  group: string;
  enabled: boolean;
  selected?: boolean;
  children?: MenuEntry[];
  action?: () => void;
}

const WIDTH = 280;

function clampTop(top: number, height: number): number {
  return Math.max(4, Math.min(top, window.innerHeight - 8 - height));
}

export function MenuDropdown(props: {
  entries: MenuEntry[];
  anchor: DOMRect;
  label: string;
  onClose: (returnFocus: boolean) => void;
  toLeft?: boolean;
  depth?: number;
}) {
  const { entries, anchor, onClose, depth = 0 } = props;
  const ref = useRef<HTMLDivElement>(null);
  const [openChild, setOpenChild] = useState<{ id: string; rect: DOMRect; left: boolean } | null>(null);
  const items = () => [...(ref.current?.querySelectorAll<HTMLButtonElement>(':scope > [role^="menuitem"]') ?? [])];
  const height = Math.max(40, Math.min(400, window.innerHeight - 16));
  // Kept inside the window by the height the menu takes, not by the most it
  // may take: a short menu stays beside its button.
  const [drawn, setDrawn] = useState(height);
  useLayoutEffect(() => {
    const taken = ref.current?.offsetHeight;
    if (taken && taken !== drawn) {
      setDrawn(taken);
    }
  });
  const openToLeft = props.toLeft || (depth > 0 && anchor.right + 4 + WIDTH > window.innerWidth);
  const left =
    depth === 0
      ? Math.max(4, Math.min(anchor.right + 4, window.innerWidth - 284))
      : openToLeft
        ? Math.max(4, anchor.left - 4 - WIDTH)
        : anchor.right + 4;

  useEffect(() => {
    items()[0]?.focus();
  }, []);

  useEffect(() => {
    if (depth > 0) {
      return;
    }
    const outside = (event: Event) => {
      if (!(event.target instanceof Node) || !document.querySelector('.menu-layer')?.contains(event.target)) {
        onClose(false);
      }
    };
    const lost = () => onClose(false);
    document.addEventListener('pointerdown', outside, true);
    document.addEventListener('focusin', outside, true);
    window.addEventListener('blur', lost);
    window.addEventListener('resize', lost);
    return () => {
      document.removeEventListener('pointerdown', outside, true);
      document.removeEventListener('focusin', outside, true);
      window.removeEventListener('blur', lost);
      window.removeEventListener('resize', lost);
    };
  }, [depth, onClose]);

  const choose = (entry: MenuEntry, element: HTMLElement) => {
    if (!entry.enabled) {
      return;
    }
    if (entry.children?.length) {
      setOpenChild({ id: entry.id, rect: element.getBoundingClientRect(), left: openToLeft });
      return;
    }
    onClose(true);
    entry.action?.();
  };

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const list = items();
    const index = list.indexOf(document.activeElement as HTMLButtonElement);
    const move = (to: number) => list[(to + list.length) % list.length]?.focus();
    switch (event.key) {
      case 'ArrowDown':
        move(index + 1);
        break;
      case 'ArrowUp':
        move(index - 1);
        break;
      case 'Home':
        move(0);
        break;
      case 'End':
        move(list.length - 1);
        break;
      case 'ArrowRight': {
        const entry = entries[index];
        if (entry?.children?.length) {
          choose(entry, list[index]);
        }
        break;
      }
      case 'ArrowLeft':
        if (depth > 0) {
          onClose(true);
        }
        break;
      case 'Escape':
        onClose(true);
        break;
      case 'Tab':
        onClose(false);
        break;
      default:
        if (event.key.length === 1) {
          const letter = event.key.toLowerCase();
          const next = list.findIndex((_, i) => i > index && entries[i]?.label.toLowerCase().startsWith(letter));
          const wrapped = next >= 0 ? next : list.findIndex((_, i) => entries[i]?.label.toLowerCase().startsWith(letter));
          if (wrapped >= 0) {
            move(wrapped);
          }
        }
        return;
    }
    event.preventDefault();
    event.stopPropagation();
  };

  return (
    <>
      <div
        ref={ref}
        className="menu-dropdown"
        role="menu"
        aria-label={props.label}
        style={{ left, top: clampTop(anchor.top, Math.min(drawn, height)), width: Math.min(WIDTH, window.innerWidth - 8), maxHeight: height }}
        onKeyDown={onKeyDown}
      >
        {entries.map((entry, index) => (
          <MenuItem
            key={entry.id}
            entry={entry}
            separated={index > 0 && entries[index - 1].group !== entry.group}
            onChoose={choose}
            onHover={(element) =>
              entry.children?.length
                ? setOpenChild({ id: entry.id, rect: element.getBoundingClientRect(), left: openToLeft })
                : setOpenChild(null)
            }
          />
        ))}
      </div>
      {openChild && (
        <MenuDropdown
          entries={entries.find((entry) => entry.id === openChild.id)?.children ?? []}
          anchor={openChild.rect}
          label={entries.find((entry) => entry.id === openChild.id)?.label ?? ''}
          depth={depth + 1}
          toLeft={openChild.left}
          onClose={(returnFocus) => {
            setOpenChild(null);
            if (returnFocus) {
              items()[entries.findIndex((entry) => entry.id === openChild.id)]?.focus();
            }
          }}
        />
      )}
    </>
  );
}

function MenuItem(props: {
  entry: MenuEntry;
  separated: boolean;
  onChoose: (entry: MenuEntry, element: HTMLElement) => void;
  onHover: (element: HTMLElement) => void;
}) {
  const { entry } = props;
  const checkable = entry.selected !== undefined;
  return (
    <>
      {props.separated && <div className="menu-separator" role="separator" />}
      <button
        type="button"
        role={checkable ? 'menuitemcheckbox' : 'menuitem'}
        aria-checked={checkable ? entry.selected : undefined}
        aria-disabled={!entry.enabled}
        aria-haspopup={entry.children?.length ? 'menu' : undefined}
        className="menu-item"
        tabIndex={-1}
        onClick={(event) => props.onChoose(entry, event.currentTarget)}
        onPointerEnter={(event) => {
          event.currentTarget.focus();
          props.onHover(event.currentTarget);
        }}
      >
        <span className="menu-check">{entry.selected ? <Glyph name="check" /> : null}</span>
        <span className="menu-label">{entry.label}</span>
        {entry.children?.length ? <Glyph name="chevron-right" /> : null}
      </button>
    </>
  );
}
