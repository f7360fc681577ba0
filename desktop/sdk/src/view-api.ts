// A view's connection to its application: requests to the application's
// handlers, the application's events, and the shell's theme, over one
// message port. A view embedded in the shell's main window gets its port
// from the parent window; the content of an application window (a top
// window with the shell's command bridge) connects through the desktop,
// which delivers the application's messages by calling
// `__quovantaWindowViewReceive` in the page.
import { applyTheme } from './theme.js';

interface ShellBridge {
  invoke(command: string, args?: unknown): Promise<unknown>;
}

interface ConnectAnswer {
  applicationId?: unknown;
  viewId?: unknown;
  state?: unknown;
  theme?: unknown;
}

type EventListener = (payload: unknown) => void;

export interface ViewApi {
  readonly state: unknown;
  on(eventName: string, listener: EventListener): () => void;
  request(method: string, payload?: unknown, options?: unknown): Promise<unknown>;
}

const NOT_READY = 'window view is not ready';
const CONNECT_ATTEMPTS = 80;
const CONNECT_PAUSE_MS = 25;

function errorText(error: unknown): string {
  if (typeof error === 'string') {
    return error;
  }
  return error instanceof Error ? error.message : String(error);
}

// The view API on one end of a message port; `state` is the view's
// initial state.
export function viewApiOnPort(port: MessagePort, state: unknown): ViewApi {
  const pending = new Map<string, { resolve: (value: unknown) => void; reject: (error: Error) => void }>();
  const listeners = new Map<string, Set<EventListener>>();
  let closing: Error | undefined;

  const close = (text: string) => {
    if (closing) {
      return;
    }
    closing = new Error(text);
    for (const waiter of pending.values()) {
      waiter.reject(closing);
    }
    pending.clear();
    listeners.clear();
    port.close();
  };

  port.onmessage = (event: MessageEvent) => {
    const message = (event.data ?? {}) as Record<string, unknown>;
    switch (message.type) {
      case 'response': {
        const requestId = message.requestId as string;
        const waiter = pending.get(requestId);
        if (!waiter) {
          return;
        }
        pending.delete(requestId);
        if (typeof message.error === 'string' && message.error !== '') {
          waiter.reject(new Error(message.error));
        } else {
          waiter.resolve(message.result);
        }
        return;
      }
      case 'closed':
        close(typeof message.error === 'string' ? message.error : 'Application stopped');
        return;
      case 'event':
        for (const listener of [...(listeners.get(message.event as string) ?? [])]) {
          listener(message.payload);
        }
        return;
      case 'theme':
        applyTheme(message.theme);
        return;
    }
  };
  port.onmessageerror = () => close('Application sent an unreadable response');
  port.start();
  port.postMessage({ type: 'ready' });

  return Object.freeze({
    state: Object.freeze(state ?? {}),
    on(eventName: string, listener: EventListener) {
      let set = listeners.get(eventName);
      if (!set) {
        set = new Set();
        listeners.set(eventName, set);
      }
      set.add(listener);
      return () => {
        listeners.get(eventName)?.delete(listener);
      };
    },
    request(method: string, payload?: unknown) {
      if (closing) {
        return Promise.reject(closing);
      }
      const requestId = crypto.randomUUID();
      return new Promise<unknown>((resolve, reject) => {
        pending.set(requestId, { resolve, reject });
        try {
          port.postMessage({ type: 'request', requestId, method, payload });
        } catch (error) {
          pending.delete(requestId);
          reject(error);
        }
      });
    },
  });
}

const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

async function connectThroughShell(bridge: ShellBridge, applicationId: string, viewId: string): Promise<ViewApi> {
  let answer: ConnectAnswer | undefined;
  for (let call = 1; answer === undefined; call += 1) {
    try {
      answer = ((await bridge.invoke('application_window_view_connect')) ?? {}) as ConnectAnswer;
    } catch (error) {
      if (errorText(error) !== NOT_READY || call === CONNECT_ATTEMPTS) {
        throw error;
      }
      await pause(CONNECT_PAUSE_MS);
    }
  }
  if (answer.applicationId !== applicationId || answer.viewId !== viewId) {
    throw new Error('Application window identity mismatch');
  }
  applyTheme(answer.theme);
  const channel = new MessageChannel();
  const host = channel.port1;
  (window as unknown as Record<string, unknown>).__quovantaWindowViewReceive = (message: unknown) =>
    host.postMessage(message);
  host.onmessage = (event: MessageEvent) => {
    bridge
      .invoke('application_window_view_message', { message: event.data })
      .catch((error: unknown) => host.postMessage({ type: 'closed', error: errorText(error) }));
  };
  host.start();
  return viewApiOnPort(channel.port2, answer.state);
}

function connectEmbedded(applicationId: string, viewId: string): Promise<ViewApi> {
  return new Promise((resolve) => {
    const onMessage = (event: MessageEvent) => {
      const data = event.data as { type?: unknown; applicationId?: unknown; viewId?: unknown; theme?: unknown; state?: unknown };
      const port = event.ports[0];
      if (
        event.source !== window.parent ||
        data?.type !== 'quovanta.view.connect' ||
        data.applicationId !== applicationId ||
        data.viewId !== viewId ||
        !port
      ) {
        return;
      }
      window.removeEventListener('message', onMessage);
      applyTheme(data.theme);
      resolve(viewApiOnPort(port, data.state));
    };
    window.addEventListener('message', onMessage);
  });
}

export function connectView(applicationId: string, viewId: string): Promise<ViewApi> {
  const bridge = (window as unknown as { quovanta?: ShellBridge }).quovanta;
  if (window.parent === window && bridge && typeof bridge.invoke === 'function') {
    return connectThroughShell(bridge, applicationId, viewId);
  }
  return connectEmbedded(applicationId, viewId);
}

export const view = Object.freeze({ connect: connectView });
