// How a page of the program talks to it: the desktop shell gives each of the
// program's own pages (top frame only) `window.quovanta`.
//   invoke(command, args): a promise of the command's answer (parsed JSON),
//     rejected with the command's error text unchanged;
//   listen(event, callback): calls `callback` with each delivery's payload;
//     gives back the function that stops listening.

export type Unlisten = () => void;

export interface ShellBridge {
  invoke<T = unknown>(command: string, args?: unknown): Promise<T>;
  listen<T = unknown>(event: string, callback: (payload: T) => void): Unlisten | Promise<Unlisten>;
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
