// Programs that the desktop starts for the application: `run` answers a
// handle with the program's standard streams and its exit, `capture` the
// whole output once it has ended. A detached program belongs to nobody:
// its handle has no streams, no lifecycle and no stop.
import { isPlainObject, isStringArray, request, sendChecked, subscribeHostEvent } from './runtime.js';

type Listener<T> = (value: T) => void;

interface Listeners {
  stdout: Set<Listener<Uint8Array>>;
  stderr: Set<Listener<Uint8Array>>;
  exit: Set<Listener<number | null>>;
}

interface ProcessEvent {
  processId?: unknown;
  kind?: unknown;
  data?: unknown;
  code?: unknown;
}

const running = new Map<unknown, Listeners>();
const encoder = new TextEncoder();

subscribeHostEvent('process', (payload) => {
  const event = (payload ?? {}) as ProcessEvent;
  const listeners = running.get(event.processId);
  if (!listeners) {
    return;
  }
  if (event.kind === 'stdout' || event.kind === 'stderr') {
    const data = Uint8Array.from(Array.isArray(event.data) ? (event.data as number[]) : []);
    for (const listener of [...listeners[event.kind]]) {
      listener(data);
    }
  } else if (event.kind === 'exit') {
    const code = event.code === undefined ? null : (event.code as number | null);
    for (const listener of [...listeners.exit]) {
      listener(code);
    }
    running.delete(event.processId);
  }
});

function processPayload(method: string, options: unknown): Record<string, unknown> {
  if (!isPlainObject(options)) {
    throw new TypeError(`${method} options must be an object`);
  }
  if (typeof options.file !== 'string' || options.file.trim() === '') {
    throw new TypeError(`${method} requires a file`);
  }
  if (options.args !== undefined && !isStringArray(options.args)) {
    throw new TypeError(`${method} args must be an array of strings`);
  }
  const env = options.env;
  if (
    env !== undefined &&
    (!isPlainObject(env) || Object.entries(env).some(([key, value]) => key === '' || typeof value !== 'string'))
  ) {
    throw new TypeError(`${method} env must be an object containing string values`);
  }
  return { file: options.file, args: options.args ?? [], env: env ?? {}, detached: options.detached === true };
}

function subscription<T>(set: Set<Listener<T>>, listener: unknown): () => void {
  if (typeof listener !== 'function') {
    throw new TypeError('process listener must be a function');
  }
  set.add(listener as Listener<T>);
  return () => {
    set.delete(listener as Listener<T>);
  };
}

function ownedHandle(id: unknown) {
  const listeners: Listeners = { stdout: new Set(), stderr: new Set(), exit: new Set() };
  running.set(id, listeners);
  return Object.freeze({
    id,
    detached: false,
    stdin: Object.freeze({
      write: (data: unknown) =>
        sendChecked(
          () => {
            let bytes: Uint8Array;
            if (typeof data === 'string') {
              bytes = encoder.encode(data);
            } else if (data instanceof Uint8Array) {
              bytes = data;
            } else {
              throw new TypeError('process stdin accepts a string or Uint8Array');
            }
            return ['process.write', { processId: id, data: Array.from(bytes) }];
          },
          () => undefined,
        ),
    }),
    stdout: Object.freeze({ onData: (listener: unknown) => subscription(listeners.stdout, listener) }),
    stderr: Object.freeze({ onData: (listener: unknown) => subscription(listeners.stderr, listener) }),
    onExit: (listener: unknown) => subscription(listeners.exit, listener),
    stop: () => request('process.stop', { processId: id }).then(() => undefined),
  });
}

function detachedHandle(id: unknown) {
  const refuse = (what: string) => () => {
    throw new Error(what);
  };
  return Object.freeze({
    id,
    detached: true,
    stdin: Object.freeze({
      write: () => Promise.reject(new Error('detached processes do not expose stdin')),
    }),
    stdout: Object.freeze({ onData: refuse('detached processes do not expose stdout') }),
    stderr: Object.freeze({ onData: refuse('detached processes do not expose stderr') }),
    onExit: refuse('detached processes do not expose lifecycle events'),
    stop: refuse('detached processes are not owned by Quovanta'),
  });
}

export function run(options: unknown) {
  return sendChecked(
    () => ['process.run', processPayload('process.run', options)],
    (answer) => {
      const { id, detached } = (answer ?? {}) as { id?: unknown; detached?: unknown };
      return detached === true ? detachedHandle(id) : ownedHandle(id);
    },
  );
}

export function capture(options: unknown): Promise<unknown> {
  return sendChecked(() => ['process.capture', processPayload('process.capture', options)], (answer) => answer);
}

export const process = Object.freeze({ run, capture });
