// Icons of the workbench: the shell's own icons as glyphs of the icon font,
// the product's mark, and the icons that applications name.
import glyphList from '@vscode/codicons/dist/codicon.csv?raw';
import { applicationUrl, type IconValue } from './runtime/protocol';

export const GLYPHS: ReadonlySet<string> = new Set(
  glyphList
    .split('\n')
    .slice(1)
    .map((line) => line.split(',')[0].trim())
    .filter(Boolean),
);

const SHELL_GLYPHS = {
  'clear-all': 'clear-all',
  close: 'close',
  folder: 'folder',
  help: 'question',
  more: 'ellipsis',
  panel: 'output',
  search: 'search',
  settings: 'settings-gear',
  theme: 'color-mode',
  'window-maximize': 'chrome-maximize',
  'window-minimize': 'chrome-minimize',
  'window-restore': 'chrome-restore',
} as const;

export type ShellIconName = keyof typeof SHELL_GLYPHS;

export function Glyph({ name, size }: { name: string; size?: number }) {
  return <span className={`codicon codicon-${name}`} aria-hidden="true" style={size ? { fontSize: size } : undefined} />;
}

export function ShellIcon({ name, size }: { name: ShellIconName; size?: number }) {
  return <Glyph name={SHELL_GLYPHS[name]} size={size} />;
}

export function ProductMark({ size, label }: { size: number; label?: string }) {
  return (
    <span
      className="product-mark"
      role={label ? 'img' : undefined}
      aria-label={label}
      aria-hidden={label ? undefined : true}
      style={{ width: size, height: size }}
    />
  );
}

// An application's icon: "quovanta:logo", "quovanta:<glyph>", a light and
// dark pair of package paths (drawn from the package when the application
// is known), else the folder icon.
export function ApplicationIcon(props: {
  icon: IconValue | undefined;
  applicationId?: string;
  mode: 'dark' | 'light';
  size: number;
  revision?: number;
}) {
  const { icon, applicationId, mode, size, revision } = props;
  if (typeof icon === 'string' && icon.startsWith('quovanta:')) {
    const name = icon.slice('quovanta:'.length);
    if (name === 'logo') {
      return <ProductMark size={size} />;
    }
    return <Glyph name={GLYPHS.has(name) ? name : 'extensions'} size={size} />;
  }
  if (icon && typeof icon === 'object' && typeof icon.light === 'string' && typeof icon.dark === 'string' && applicationId) {
    const url = new URL(applicationUrl(applicationId, icon[mode]));
    if (revision !== undefined) {
      url.searchParams.set('revision', String(revision));
    }
    return <img src={url.href} alt="" width={size} height={size} />;
  }
  return <ShellIcon name="folder" size={size} />;
}
