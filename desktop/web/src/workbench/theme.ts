// The interface's two themes: the mode kept in local storage and shared live
// by every window of the program, the root attributes that select the
// palette (theme.css), the snapshot handed to installed applications, and
// the small theme file of the Explorer command window.
import { useCallback, useEffect, useState } from 'react';
import { currentShellWindow, heldSubscription, type ShellBridge } from '../shell/bridge';
import type { ThemeSnapshot } from './runtime/protocol';

export type ThemeMode = 'dark' | 'light';

export const THEME_STORAGE_KEY = 'quovanta.shell.theme';
// The main page's own command that writes the command window's theme file
// (command-window-theme.json in the Mount application's data folder).
export const THEME_FILE_COMMAND = 'command_window_theme_write';

export function modeFromStorage(value: string | null): ThemeMode {
  return value === 'light' ? 'light' : 'dark';
}

// Names that applications see, and the interface variable each comes from.
export const SNAPSHOT_VARIABLES: ReadonlyArray<readonly [string, string]> = [
  ['--quovanta-font-family', '--font-ui'],
  ['--quovanta-font-monospace', '--font-monospace'],
  ['--quovanta-background', '--surface-app'],
  ['--quovanta-foreground', '--text'],
  ['--quovanta-muted', '--text-muted'],
  ['--quovanta-accent', '--accent'],
  ['--quovanta-danger', '--danger'],
  ['--quovanta-border', '--border'],
  ['--quovanta-surface', '--surface-app'],
  ['--quovanta-surface-hover', '--surface-hover'],
  ['--scrollbar-track', '--scrollbar-track'],
  ['--scrollbar-thumb', '--scrollbar-thumb'],
  ['--scrollbar-thumb-hover', '--scrollbar-thumb-hover'],
];

export function takeSnapshot(mode: ThemeMode, root: Element = document.documentElement): ThemeSnapshot {
  const style = getComputedStyle(root);
  const variables: Record<string, string> = {};
  for (const [name, source] of SNAPSHOT_VARIABLES) {
    variables[name] = style.getPropertyValue(source).trim();
  }
  return { mode, variables };
}

// A colour value in the one form the command window reads, "#rrggbb", or
// null for a value that is no opaque colour.
export type HexColour = (value: string) => string | null;

// The page's own reading of a colour: whatever form the style sheet gives
// it (#fff, rgb(), a name), a canvas hands an opaque colour back as
// "#rrggbb". Outside a page that can (a DOM without CSS), none.
export function pageHexColour(): HexColour {
  let context: CanvasRenderingContext2D | null | undefined;
  return (value) => {
    if (typeof CSS === 'undefined' || typeof CSS.supports !== 'function' || !CSS.supports('color', value)) {
      return null;
    }
    context ??= document.createElement('canvas').getContext('2d');
    if (!context) {
      return null;
    }
    context.fillStyle = '#000000';
    context.fillStyle = value;
    const read = String(context.fillStyle);
    return /^#[0-9a-f]{6}$/.test(read) ? read : null;
  };
}

// The command window's file: the snapshot with each colour written
// "#rrggbb" (the form its reader takes); other values as they are.
export function themeFileContents(snapshot: ThemeSnapshot, hex: HexColour = () => null): string {
  const variables: Record<string, string> = {};
  for (const [name, value] of Object.entries(snapshot.variables)) {
    variables[name] = hex(value) ?? value;
  }
  return JSON.stringify({ version: 1, mode: snapshot.mode, variables });
}

export function applyMode(mode: ThemeMode, root: HTMLElement = document.documentElement): void {
  root.dataset.theme = mode;
  root.style.colorScheme = mode;
}

// Writes one after the other; a failure (for instance outside the program's
// own windows) changes nothing else.
export function themeFileWriter(bridge: () => ShellBridge | undefined, hex: HexColour = pageHexColour()) {
  let queue = Promise.resolve();
  return (snapshot: ThemeSnapshot) => {
    const shell = bridge();
    if (!shell) {
      return queue;
    }
    queue = queue
      .then(() => shell.invoke(THEME_FILE_COMMAND, { contents: themeFileContents(snapshot, hex) }))
      .then(
        () => undefined,
        () => undefined,
      );
    return queue;
  };
}

function readStored(storage: Storage | undefined): ThemeMode {
  try {
    return modeFromStorage(storage?.getItem(THEME_STORAGE_KEY) ?? null);
  } catch {
    return 'dark';
  }
}

const defaultWriter = themeFileWriter(() => (typeof window === 'undefined' ? undefined : window.quovanta));

// The current mode and its toggle; follows changes made in other windows.
export function useThemeMode(writeFile = defaultWriter): { mode: ThemeMode; toggle: () => void } {
  const [mode, setMode] = useState<ThemeMode>(() => readStored(window.localStorage));
  useEffect(() => {
    applyMode(mode);
    try {
      window.localStorage.setItem(THEME_STORAGE_KEY, mode);
    } catch {
      // Storage may be unavailable; the mode still applies to this window.
    }
    void writeFile(takeSnapshot(mode));
  }, [mode, writeFile]);
  useEffect(() => {
    const onStorage = (event: StorageEvent) => {
      if (event.key === THEME_STORAGE_KEY) {
        setMode(modeFromStorage(event.newValue));
      }
    };
    window.addEventListener('storage', onStorage);
    return () => window.removeEventListener('storage', onStorage);
  }, []);
  const toggle = useCallback(() => setMode((current) => (current === 'dark' ? 'light' : 'dark')), []);
  return { mode, toggle };
}

// Whether this window has the focus, mirrored on the root element: the
// shell's window state inside the program, the page's focus outside it.
export function useWindowFocus(): boolean {
  const [focused, setFocused] = useState(() => document.hasFocus());
  useEffect(() => {
    const shell = currentShellWindow();
    if (shell) {
      let gone = false;
      shell.isFocused().then(
        (value) => {
          if (!gone) setFocused(value);
        },
        (error: unknown) => console.error('Could not read the window focus state', error),
      );
      const stop = heldSubscription(
        shell.onFocusChanged((value) => {
          if (!gone) setFocused(value);
        }),
        (error: unknown) => console.error('Could not observe the window focus state', error),
      );
      return () => {
        gone = true;
        stop();
      };
    }
    const on = () => setFocused(true);
    const off = () => setFocused(false);
    window.addEventListener('focus', on);
    window.addEventListener('blur', off);
    return () => {
      window.removeEventListener('focus', on);
      window.removeEventListener('blur', off);
    };
  }, []);
  useEffect(() => {
    document.documentElement.dataset.windowFocused = String(focused);
  }, [focused]);
  return focused;
}
