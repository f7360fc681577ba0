// The worker's side of the application protocol: one installed application
// inside its own module worker. It builds the application context that the
// application's main module gets, turns the context's calls into messages
// for the main window's runtime, and the runtime's messages into calls of
// the handlers that the application registered.
import { type RuntimeToWorker, type WorkerToRuntime, withMessage } from './protocol';

export interface WorkerScope {
  postMessage(message: WorkerToRuntime): void;
  addEventListener(type: 'message', listener: (event: { data: unknown }) => void): void;
}

type Handler = (...args: never[]) => unknown;
type ModuleLoader = (url: string) => Promise<Record<string, unknown>>;

interface SdkRuntime {
  initializeRuntime(request: (method: string, payload?: unknown) => Promise<unknown>): void;
  dispatchHostEvent(event: string, payload: unknown): void;
}

// A log value as text: texts as they are, errors by their message and
// stack, anything else as JSON or its plain string form.
export function logText(value: unknown): string {
  if (typeof value === 'string') {
    return value;
  }
  if (value instanceof Error) {
    return withMessage(`${value.name}: ${value.message}`, value.stack);
  }
  try {
    const json = JSON.stringify(value);
    return json === undefined ? String(value) : json;
  } catch {
    return String(value);
  }
}

function message(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

function deepFreeze<T>(value: T): T {
  if (value && typeof value === 'object') {
    for (const inner of Object.values(value)) {
      deepFreeze(inner);
    }
    Object.freeze(value);
  }
  return value;
}

export function startApplicationWorker(
  scope: WorkerScope,
  load: ModuleLoader = (url) => import(/* @vite-ignore */ url),
): void {
  const commands = new Map<string, Handler>();
  const beforeClose = new Map<string, Handler>();
  const viewHandlers = new Map<string, Handler>();
  const pending = new Map<string, { resolve: (value: unknown) => void; reject: (error: Error) => void }>();
  let dispatchHostEvent: ((event: string, payload: unknown) => void) | undefined;
  let deactivationHook: (() => Promise<unknown>) | undefined;
  const post = (outgoing: WorkerToRuntime) => scope.postMessage(outgoing);

  const hostRequest = (method: string, payload?: unknown) =>
    new Promise<unknown>((resolve, reject) => {
      const requestId = crypto.randomUUID();
      pending.set(requestId, { resolve, reject });
      post({ type: 'host-request', requestId, method, payload });
    });

  // Registers `handler` under `key`; disposing removes it only while it is
  // still this handler.
  const registration = (table: Map<string, Handler>, key: string, handler: Handler) =>
    Object.freeze({
      dispose: () => {
        if (table.get(key) === handler) {
          table.delete(key);
        }
      },
    });

  const buildContext = (activation: Extract<RuntimeToWorker, { type: 'activate' }>) =>
    Object.freeze({
      application: deepFreeze({ ...activation.application }),
      platform: deepFreeze({ ...activation.platform }),
      commands: Object.freeze({
        register(id: string, handler: Handler) {
          if (commands.has(id)) {
            throw new Error(`command is already registered: ${id}`);
          }
          commands.set(id, handler);
          return registration(commands, id, handler);
        },
      }),
      host: Object.freeze({ request: hostRequest }),
      storage: Object.freeze({
        read: (key: string) => hostRequest('storage.read', { key }),
        write: (key: string, value: unknown) => hostRequest('storage.write', { key, value }),
      }),
      log: Object.freeze({
        error: (...values: unknown[]) => post({ type: 'log', level: 'error', message: values.map(logText).join(' ') }),
        info: (...values: unknown[]) => post({ type: 'log', level: 'info', message: values.map(logText).join(' ') }),
      }),
      tabs: Object.freeze({
        open: (tab: never) => post({ type: 'tab-open', tab }),
        close: (tabId: string) => {
          beforeClose.delete(tabId);
          post({ type: 'tab-close', tabId });
        },
        onBeforeClose(tabId: string, handler: Handler) {
          if (typeof tabId !== 'string' || tabId.trim() === '') {
            throw new Error('tab id cannot be empty');
          }
          if (typeof handler !== 'function') {
            throw new TypeError('tabs.onBeforeClose requires a handler');
          }
          beforeClose.set(tabId, handler);
          return registration(beforeClose, tabId, handler);
        },
      }),
      views: Object.freeze({
        emit: (event: string, payload?: unknown, viewId?: string) =>
          post({ type: 'view-message', viewId, message: { type: 'event', event, payload } }),
        handle(method: string, handler: Handler) {
          if (viewHandlers.has(method)) {
            throw new Error(`view handler is already registered: ${method}`);
          }
          viewHandlers.set(method, handler);
          return registration(viewHandlers, method, handler);
        },
        setContainerTitle: (containerId: string, title: string) =>
          post({ type: 'view-container-title', containerId, title }),
        setTitle: (viewId: string, title: string) => post({ type: 'view-title', viewId, title }),
      }),
    });

  const activate = async (activation: Extract<RuntimeToWorker, { type: 'activate' }>) => {
    try {
      const context = buildContext(activation);
      const sdk = (await load(new URL('/sdk/runtime.js', activation.mainUrl).href)) as unknown as SdkRuntime;
      sdk.initializeRuntime(hostRequest);
      dispatchHostEvent = (event, payload) => sdk.dispatchHostEvent(event, payload);
      const main = await load(activation.mainUrl);
      if (typeof main.activate !== 'function') {
        throw new Error('main.js must export an activate(context) function');
      }
      const deactivate = main.deactivate;
      deactivationHook = async () => {
        if (typeof deactivate === 'function') {
          await deactivate(context);
        }
      };
      await (main.activate as (context: unknown) => unknown)(context);
      post({ type: 'activated' });
    } catch (error) {
      post({
        type: 'activation-error',
        message: message(error),
        stack: error instanceof Error ? error.stack : undefined,
      });
    }
  };

  const closeTab = async (requestId: string, tabId: string) => {
    const handler = beforeClose.get(tabId);
    try {
      const result = handler ? await handler() : true;
      if (handler && result && beforeClose.get(tabId) === handler) {
        beforeClose.delete(tabId);
      }
      post({ type: 'tab-before-close-response', requestId, allowed: result === true });
    } catch (error) {
      post({ type: 'tab-before-close-response', requestId, allowed: false, error: message(error) });
    }
  };

  const runCommand = async (command: string) => {
    const handler = commands.get(command);
    if (!handler) {
      post({ type: 'log', level: 'error', message: `command is not registered: ${command}` });
      return;
    }
    try {
      await handler();
    } catch (error) {
      post({ type: 'log', level: 'error', message: `command failed: ${command} ${message(error)}` });
    }
  };

  const answerView = async (incoming: Extract<RuntimeToWorker, { type: 'view-message' }>) => {
    const request = incoming.message as { type?: unknown; requestId?: unknown; method?: unknown; payload?: unknown };
    if (!request || typeof request !== 'object' || request.type !== 'request') {
      return;
    }
    const reply = (body: { result?: unknown; error?: string }) =>
      post({
        type: 'view-message',
        viewId: incoming.viewId,
        viewInstanceId: incoming.viewInstanceId,
        message: { type: 'response', requestId: request.requestId, ...body },
      });
    const handler = viewHandlers.get(String(request.method));
    if (!handler) {
      reply({ error: `unknown view method: ${String(request.method)}` });
      return;
    }
    try {
      reply({ result: await (handler as (payload: unknown) => unknown)(request.payload) });
    } catch (error) {
      reply({ error: message(error) });
    }
  };

  const deactivateApplication = async () => {
    try {
      await deactivationHook?.();
      post({ type: 'deactivated' });
    } catch (error) {
      post({ type: 'deactivated', error: logText(error instanceof Error ? error.message : error) });
    }
  };

  scope.addEventListener('message', ({ data }) => {
    const incoming = data as RuntimeToWorker;
    switch (incoming?.type) {
      case 'activate':
        void activate(incoming);
        break;
      case 'deactivate':
        void deactivateApplication();
        break;
      case 'window-closed':
        dispatchHostEvent?.('window-closed', { windowId: incoming.windowId });
        break;
      case 'tab-before-close':
        void closeTab(incoming.requestId, incoming.tabId);
        break;
      case 'command-execute':
        void runCommand(incoming.command);
        break;
      case 'tray-event':
        dispatchHostEvent?.('tray', incoming);
        break;
      case 'process-event':
        dispatchHostEvent?.('process', incoming);
        break;
      case 'host-response': {
        const waiter = pending.get(incoming.requestId);
        if (waiter) {
          pending.delete(incoming.requestId);
          if (incoming.error !== undefined) {
            waiter.reject(new Error(incoming.error));
          } else {
            waiter.resolve(incoming.result);
          }
        }
        break;
      }
      case 'view-message':
        void answerView(incoming);
        break;
    }
  });
}
