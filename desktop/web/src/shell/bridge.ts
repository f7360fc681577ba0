// How a page of the program talks to it: the desktop shell gives each of the
// program's own pages (top frame only) `window.quovanta`.
//   invoke(command, args): a promise of the command's answer (parsed JSON),
//     rejected with the command's error text unchanged;
//   listen(event, callback): calls `callback` with each delivery's payload;
//     gives back the function that stops listening;
//   window, webview: the page's own window and web view (labels, the
//     window's controls and state, its size and focus news), each call
//     granted or refused by the shell for the asking web view.

export type Unlisten = () => void;

export interface WindowSize {
  width: number;
  height: number;
  maximized: boolean;
}

export interface ShellWindow {
  readonly label: string;
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  close(): Promise<void>;
  isMaximized(): Promise<boolean>;
  isResizable(): Promise<boolean>;
  isFocused(): Promise<boolean>;
  title(): Promise<string>;
  onResized(callback: (size: WindowSize) => void): Promise<Unlisten>;
  onFocusChanged(callback: (focused: boolean) => void): Promise<Unlisten>;
}

export interface ShellBridge {
  invoke<T = unknown>(command: string, args?: unknown): Promise<T>;
  listen<T = unknown>(event: string, callback: (payload: T) => void): Unlisten | Promise<Unlisten>;
  window?: ShellWindow;
  webview?: { readonly label: string };
}

declare global {
  interface Window {
    quovanta?: ShellBridge;
  }
}

// The page's bridge; a page opened outside the program has none.
export function shellBridge(): ShellBridge {
  const bridge = window.quovanta;
  if (!bridge) {
    throw new Error('the desktop shell is not available to this page');
  }
  return bridge;
}

// The current window's operations, when the page runs in the shell.
export function currentShellWindow(): ShellWindow | undefined {
  return typeof window === 'undefined' ? undefined : window.quovanta?.window;
}

// The label of the page's web view; none outside the shell.
export function currentWebviewLabel(): string | undefined {
  return typeof window === 'undefined' ? undefined : window.quovanta?.webview?.label;
}

// Holds a subscription that arrives later for as long as its owner lives:
// the function given back ends it, at once or as soon as it has arrived.
export function heldSubscription(subscribing: Promise<Unlisten>, failed: (error: unknown) => void): Unlisten {
  let gone = false;
  let stop: Unlisten | undefined;
  subscribing.then((unlisten) => {
    if (gone) unlisten();
    else stop = unlisten;
  }, failed);
  return () => {
    gone = true;
    stop?.();
  };
}

// The text of a rejection: the bridge rejects with the error text itself,
// script faults with an Error.
export function errorText(error: unknown): string {
  if (typeof error === 'string') {
    return error;
  }
  if (error instanceof Error) {
    return error.message;
  }
  return String(error);
}
