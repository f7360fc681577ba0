// The shell's theme on a page: `applyTheme` sets the page's colour mode
// and the theme's custom properties. Loaded into every page the desktop
// serves from a package, the module follows the shell's theme from the
// moment a parent window hands the page its view port, whether or not the
// page ever connects as a view.

export interface Theme {
  mode?: unknown;
  variables?: unknown;
}

export function applyTheme(theme: unknown): void {
  const { mode, variables } = (theme ?? {}) as Theme;
  if (mode !== 'dark' && mode !== 'light') {
    return;
  }
  const root = document.documentElement;
  root.setAttribute('data-theme', mode);
  root.style.colorScheme = mode;
  if (typeof variables !== 'object' || variables === null) {
    return;
  }
  for (const [name, value] of Object.entries(variables)) {
    if (name.startsWith('--') && typeof value === 'string') {
      root.style.setProperty(name, value);
    }
  }
}

const followedPorts = new WeakSet<MessagePort>();

function followConnectMessages(): void {
  window.addEventListener('message', (event: MessageEvent) => {
    const data = event.data as { type?: unknown; theme?: unknown } | null;
    if (event.source !== window.parent || data?.type !== 'quovanta.view.connect') {
      return;
    }
    applyTheme(data.theme);
    const port = event.ports[0];
    if (port && !followedPorts.has(port)) {
      followedPorts.add(port);
      port.addEventListener('message', (message: MessageEvent) => {
        const incoming = message.data as { type?: unknown; theme?: unknown } | null;
        if (incoming?.type === 'theme') {
          applyTheme(incoming.theme);
        }
      });
      port.start();
    }
  });
}

if (typeof window !== 'undefined') {
  followConnectMessages();
}

export const theme = Object.freeze({ applyTheme });
