// The shapes that travel between the main window's application runtime and
// one application's worker, and the records both sides read. Pure types and
// small pure helpers; no I/O.

export type IconValue = string | { light: string; dark: string };

export interface ApplicationCommand {
  command: string;
  title?: string;
  icon?: IconValue;
}

export interface ViewContainerContribution {
  id: string;
  title?: string;
  icon?: IconValue;
  location: 'left' | 'center';
  tooltip?: string;
}

export interface ViewContribution {
  id: string;
  container: string;
  title?: string;
  entry: string;
}

// An installed application as `discover_applications` lists it.
export interface ApplicationRecord {
  id: string;
  name: string;
  publisher?: string;
  version?: string;
  main: string;
  permissions?: string[];
  activationEvents?: string[];
  contributes?: {
    commands?: ApplicationCommand[];
    viewContainers?: ViewContainerContribution[];
    views?: ViewContribution[];
    menus?: { 'view/title'?: Array<{ command: string; view: string }> };
  };
}

export interface ThemeSnapshot {
  mode: 'dark' | 'light';
  variables: Record<string, string>;
}

export interface HelpItem {
  id: string;
  label: string;
  command: string;
  group: string;
  order: number;
  enabled: boolean;
  parentId?: string;
}

export interface ConfirmRequest {
  title?: string;
  message: string;
  confirmLabel?: string;
  cancelLabel?: string;
  danger: boolean;
}

// A tab as an application asks for it (`tab-open`, `terminal.open`).
export interface TabRequest {
  id: string;
  title: string;
  kind?: 'view' | 'terminal';
  terminal?: { command: string; args: string[] };
  entry?: string;
  viewId?: string;
  state?: Record<string, unknown>;
}

// The main window's callbacks that the runtime calls.
export interface RuntimeEvents {
  onSetHelpItems(applicationId: string, items: HelpItem[]): void;
  onOpenTab(applicationId: string, tab: TabRequest): void;
  onCloseTab(applicationId: string, tabId: string): void;
  onConfirmDialog(applicationId: string, request: ConfirmRequest): Promise<boolean>;
  onError(applicationId: string, text: string): void;
  onLog(applicationId: string, text: string): void;
  onSetViewContainerTitle(applicationId: string, containerId: string, title: string): void;
  onSetViewTitle(applicationId: string, viewId: string, title: string): void;
}

export type RuntimeToWorker =
  | {
      type: 'activate';
      application: { id: string; name: string; publisher?: string; version?: string };
      platform: { version: string };
      mainUrl: string;
    }
  | { type: 'deactivate' }
  | { type: 'window-closed'; windowId: string }
  | { type: 'tab-before-close'; requestId: string; tabId: string }
  | { type: 'command-execute'; command: string }
  | { type: 'tray-event'; itemId: string }
  | { type: 'process-event'; processId: unknown; kind: unknown; data: unknown; code: unknown; message: unknown }
  | { type: 'host-response'; requestId: string; result?: unknown; error?: string }
  | { type: 'view-message'; viewId: string; viewInstanceId: string; state: unknown; message: unknown };

export type WorkerToRuntime =
  | { type: 'activated' }
  | { type: 'activation-error'; message?: string; stack?: string }
  | { type: 'deactivated'; error?: string }
  | { type: 'log'; level: 'error' | 'info'; message: string }
  | { type: 'host-request'; requestId: string; method: string; payload?: unknown }
  | { type: 'tab-before-close-response'; requestId: string; allowed: boolean; error?: string }
  | { type: 'tab-open'; tab: TabRequest }
  | { type: 'tab-close'; tabId: string }
  | { type: 'view-message'; viewId?: string; viewInstanceId?: string; message: unknown }
  | { type: 'view-container-title'; containerId: string; title: string }
  | { type: 'view-title'; viewId: string; title: string };

// The scheme under which the shell serves application packages and the SDK:
// each application is an origin of its own, its id as the host, so that
// one application's pages can neither script another's nor read its files.
export const APPLICATION_ASSET_BASE = 'quovanta-ui://';

// A package path as a URL of the application's own origin: one leading
// "./" dropped, the id and every segment percent-encoded on their own.
export function applicationUrl(applicationId: string, packagePath: string, base = APPLICATION_ASSET_BASE): string {
  const path = packagePath.startsWith('./') ? packagePath.slice(2) : packagePath;
  return base + encodeURIComponent(applicationId) + '/' + path.split('/').map(encodeURIComponent).join('/');
}

// The origin of an absolute address, as the web view compares it for a
// message's target: "<scheme>://<authority>" for the program's schemes too
// (whose origins the URL parser leaves opaque), the scheme in lower case;
// "null" for an address without an authority.
export function originOf(address: string): string {
  const match = /^([A-Za-z][A-Za-z0-9+.-]*):\/\/([^/?#]*)/.exec(address);
  if (!match) {
    return 'null';
  }
  const scheme = match[1].toLowerCase();
  if (scheme === 'http' || scheme === 'https') {
    return new URL(address).origin;
  }
  return `${scheme}://${match[2].replace(/^[^@]*@/, '').toLowerCase()}`;
}

// The text of any failure, for messages that carry it onwards.
export function failureText(error: unknown): string {
  if (error instanceof Error) {
    return error.message;
  }
  return String(error);
}

// A tab as the workbench may show it, from whatever an application sent:
// none without a text id; the title and the other fields as texts.
export function tabFromApplication(value: unknown): TabRequest | undefined {
  if (typeof value !== 'object' || value === null) {
    return undefined;
  }
  const tab = value as Record<string, unknown>;
  if (typeof tab.id !== 'string' || tab.id === '') {
    return undefined;
  }
  const text = (field: unknown) => (typeof field === 'string' ? field : undefined);
  const result: TabRequest = { id: tab.id, title: typeof tab.title === 'string' ? tab.title : tab.id };
  const terminal = tab.terminal as { command?: unknown; args?: unknown } | undefined;
  if (tab.kind === 'terminal' && typeof terminal === 'object' && terminal !== null) {
    const args = Array.isArray(terminal.args) ? terminal.args.filter((arg): arg is string => typeof arg === 'string') : [];
    return { ...result, kind: 'terminal', terminal: { command: text(terminal.command) ?? '', args } };
  }
  const state = typeof tab.state === 'object' && tab.state !== null && !Array.isArray(tab.state) ? (tab.state as Record<string, unknown>) : undefined;
  return { ...result, kind: 'view', entry: text(tab.entry), viewId: text(tab.viewId), state };
}

// An error's message with its stack. WebKit's stacks hold only the frames,
// V8's begin with the message: it is put first where the stack lacks it.
export function withMessage(message: string | undefined, stack: string | undefined): string {
  if (!stack) {
    return message ?? '';
  }
  return message && !stack.includes(message) ? `${message}\n${stack}` : stack;
}
