// An application's worker in the application's own origin. The workbench
// page is the program's origin, so a worker it started itself would share
// that origin (its storage, IndexedDB, BroadcastChannel and caches) with
// every other application. Instead a hidden frame of the application's
// origin ("quovanta-ui://<id>/", its host page served by the shell) starts
// the worker from the worker code it is handed, and relays between the
// worker and one message port: the runtime's messages are unchanged.
import workerUrl from './ApplicationWorker.ts?worker&url';
import type { WorkerLike } from './ApplicationRuntime';
import { APPLICATION_ASSET_BASE, type RuntimeToWorker } from './protocol';

// The host page's path in every application's origin (the shell serves it).
export const WORKER_HOST_PATH = 'sdk/worker-host.html';

// What the host page relays from its worker.
export type RelayedEvent = { kind: 'message'; data: unknown } | { kind: 'messageerror' } | { kind: 'error'; message?: unknown };

export interface FrameWorkerOptions {
  document?: Document;
  // The worker's code as text (read once from the workbench's own origin).
  workerCode?: () => Promise<string>;
  createChannel?: () => { port1: MessagePort; port2: MessagePort };
  assetBase?: string;
}

let codeText: Promise<string> | undefined;
function readWorkerCode(): Promise<string> {
  codeText ??= fetch(workerUrl).then((response) => {
    if (!response.ok) {
      throw new Error(`the application worker could not be read (${response.status})`);
    }
    return response.text();
  });
  codeText.catch(() => (codeText = undefined));
  return codeText;
}

export function applicationOrigin(applicationId: string, base = APPLICATION_ASSET_BASE): string {
  return base + encodeURIComponent(applicationId);
}

type Listener = (event: never) => void;

export function createFrameWorker(name: string, applicationId: string, options: FrameWorkerOptions = {}): WorkerLike {
  const doc = options.document ?? document;
  const origin = applicationOrigin(applicationId, options.assetBase);
  const { port1, port2 } = (options.createChannel ?? (() => new MessageChannel()))();
  const listeners = { message: new Set<Listener>(), messageerror: new Set<Listener>(), error: new Set<Listener>() };
  const emit = (type: keyof typeof listeners, event: unknown) => {
    for (const listener of [...listeners[type]]) {
      (listener as (event: unknown) => void)(event);
    }
  };
  let ended = false;
  const frame = doc.createElement('iframe');
  frame.hidden = true;
  frame.setAttribute('aria-hidden', 'true');
  frame.setAttribute('sandbox', 'allow-scripts allow-same-origin');
  frame.dataset.applicationRuntime = applicationId;
  port1.onmessage = (event: MessageEvent) => {
    const relayed = event.data as RelayedEvent | null;
    if (ended || typeof relayed !== 'object' || relayed === null) {
      return;
    }
    if (relayed.kind === 'message') {
      emit('message', { data: relayed.data });
    } else if (relayed.kind === 'messageerror') {
      emit('messageerror', {});
    } else if (relayed.kind === 'error') {
      emit('error', { message: typeof relayed.message === 'string' ? relayed.message : '', preventDefault: () => {} });
    }
  };
  const fail = (error: unknown) => {
    if (!ended) {
      emit('error', { message: error instanceof Error ? error.message : String(error), preventDefault: () => {} });
    }
  };
  const code = (options.workerCode ?? readWorkerCode)();
  frame.addEventListener(
    'load',
    () => {
      code.then((text) => {
        // Only a document of the application's origin receives the port:
        // a frame that is anything else gets nothing.
        if (!ended) {
          frame.contentWindow?.postMessage({ type: 'quovanta.runtime.start', name, code: text }, origin, [port2]);
        }
      }, fail);
    },
    { once: true },
  );
  code.catch(() => {});
  frame.src = `${origin}/${WORKER_HOST_PATH}`;
  doc.body.append(frame);
  return {
    postMessage(message: RuntimeToWorker) {
      if (!ended) {
        port1.postMessage(message);
      }
    },
    terminate() {
      if (ended) {
        return;
      }
      ended = true;
      port1.close();
      frame.remove();
    },
    addEventListener(type, listener) {
      listeners[type].add(listener);
    },
  };
}
