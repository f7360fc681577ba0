// The SDK's runtime: the one road of every service module's requests. The
// application's host context (its worker in the shell's main window)
// installs the request handler and dispatches the host events (process
// output, tray selections, closed windows) into it; the service modules
// send their named requests through `request` and listen with
// `subscribeHostEvent`.
//
// The last exports are the checks and option readers that the service
// modules share; applications may use them too.

export type RequestHandler = (method: string, payload?: unknown) => Promise<unknown>;
export type HostEventListener = (payload: unknown) => void;

let handler: RequestHandler | undefined;
const hostListeners = new Map<string, Set<HostEventListener>>();

// Installs the host context's handler; the same handler may be installed
// again, a different one never.
export function initializeRuntime(next: RequestHandler): void {
  if (handler !== undefined && handler !== next) {
    throw new Error('Quovanta SDK runtime is already initialized');
  }
  handler = next;
}

// Sends one named request; without a handler it throws at the call.
export function request(method: string, payload?: unknown): Promise<unknown> {
  if (handler === undefined) {
    throw new Error('Quovanta SDK runtime is not initialized');
  }
  return payload === undefined ? handler(method) : handler(method, payload);
}

// Adds a listener of one host event (a listener added twice is kept once);
// answers the function that removes it.
export function subscribeHostEvent(eventName: string, listener: HostEventListener): () => void {
  let listeners = hostListeners.get(eventName);
  if (!listeners) {
    listeners = new Set();
    hostListeners.set(eventName, listeners);
  }
  listeners.add(listener);
  return () => {
    hostListeners.get(eventName)?.delete(listener);
  };
}

// Calls the event's listeners in the order they were added; an event
// without listeners is dropped.
export function dispatchHostEvent(eventName: string, payload: unknown): void {
  for (const listener of [...(hostListeners.get(eventName) ?? [])]) {
    listener(payload);
  }
}

export const runtime = Object.freeze({ initializeRuntime, request, subscribeHostEvent, dispatchHostEvent });

// --- shared by the service modules ---

export function isNonBlankString(value: unknown): value is string {
  return typeof value === 'string' && value.trim() !== '';
}

// `value` when it is a non-blank string, else a TypeError with `message`.
export function requireText(value: unknown, message: string): string {
  if (!isNonBlankString(value)) {
    throw new TypeError(message);
  }
  return value;
}

export function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function isStringArray(value: unknown): value is string[] {
  return Array.isArray(value) && value.every((item) => typeof item === 'string');
}

// Copies the optional string options named in `keys` into `payload`, trimmed,
// leaving out those absent or blank.
export function putTrimmedOptions(payload: Record<string, unknown>, options: Record<string, unknown>, keys: string[]): void {
  for (const key of keys) {
    const value = options[key];
    if (typeof value === 'string' && value.trim() !== '') {
      payload[key] = value.trim();
    }
  }
}

// A large body of an answer (a file's text, an HTTP response's body) comes
// as the address of the desktop's copy, good for one fetch by this
// application: {bodyUrl}.
export function bodyAddress(answer: unknown): string | undefined {
  return isPlainObject(answer) && typeof answer.bodyUrl === 'string' ? answer.bodyUrl : undefined;
}

// The bytes at such an address.
export async function fetchBody(address: string): Promise<ArrayBuffer> {
  const response = await fetch(address);
  if (!response.ok) {
    throw new Error(`the answer's body could not be fetched (status ${response.status})`);
  }
  return response.arrayBuffer();
}

// A leading byte-order mark stays part of the text, as in an inline answer.
const bodyDecoder = new TextDecoder('utf-8', { ignoreBOM: true });

// An answer that is a text: the text itself, or the text at its address.
export async function answerText(answer: unknown): Promise<unknown> {
  const address = bodyAddress(answer);
  return address === undefined ? answer : bodyDecoder.decode(await fetchBody(address));
}

// Runs `build` and sends its request: a check that fails rejects the
// promise instead of throwing (for the functions that answer a promise by
// nature).
export async function sendChecked<T>(build: () => [string, unknown], answer: (value: unknown) => T): Promise<T> {
  const [method, payload] = build();
  return answer(await request(method, payload));
}
