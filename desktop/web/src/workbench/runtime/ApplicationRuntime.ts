// The main window's host of installed applications: one module worker per
// activated application, the messages between it and the workbench, the
// views connected to it, and its host requests turned into web-view
// commands (hostMethods.ts). Everything here runs on the page's one script
// thread. Activation and deactivation are bounded by injectable budgets, so
// that an application that never answers cannot hold up the workbench or
// the host's stop request.
import { errorText, type ShellBridge, type Unlisten } from '../../shell/bridge';
import { createFrameWorker } from './frameWorker';
import { invokeHostMethod, RESOURCE_METHODS } from './hostMethods';
import {
  applicationUrl,
  APPLICATION_ASSET_BASE,
  tabFromApplication,
  type ApplicationRecord,
  type HelpItem,
  type RuntimeEvents,
  type RuntimeToWorker,
  type ThemeSnapshot,
  type WorkerToRuntime,
  withMessage,
} from './protocol';

export interface WorkerLike {
  postMessage(message: RuntimeToWorker): void;
  terminate(): void;
  addEventListener(type: 'message' | 'messageerror' | 'error', listener: (event: never) => void): void;
}

export interface PortLike {
  postMessage(message: unknown): void;
  close(): void;
}

export interface Timers {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface RuntimeOptions {
  // The shell's bridge; none outside the desktop shell.
  bridge?: () => ShellBridge | undefined;
  // The worker of one application, in that application's own origin.
  createWorker?: (name: string, applicationId: string) => WorkerLike;
  createChannel?: () => { port1: MessagePort; port2: MessagePort };
  desktopVersion?: () => Promise<string>;
  assetBase?: string;
  timers?: Timers;
  activationTimeoutMs?: number;
  deactivationTimeoutMs?: number;
  // Host requests of one application that may be in progress at once.
  maxPendingHostRequests?: number;
}

export const DEFAULT_LIFECYCLE_TIMEOUT_MS = 30_000;
export const DEFAULT_MAX_PENDING_HOST_REQUESTS = 256;

interface ViewConnection {
  viewId: string;
  port: PortLike;
}

interface RuntimeRecord {
  application: ApplicationRecord;
  helpItems: HelpItem[];
  activation: Promise<void>;
  views: Map<string, ViewConnection>;
  pendingTabCloseRequests: Map<string, (allowed: boolean) => void>;
  worker: WorkerLike;
  lifetime: AbortController;
  activated: boolean;
  deactivated?: (error?: string) => void;
  pendingHostRequests: number;
}

function defaultWorker(name: string, applicationId: string): WorkerLike {
  return createFrameWorker(name, applicationId);
}

function defaultBridge(): ShellBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.quovanta;
}

const seconds = (ms: number) => `${ms / 1000} s`;

export class ApplicationRuntime {
  private readonly runtimes = new Map<string, RuntimeRecord>();
  private readonly stopping = new Set<string>();
  private readonly resourceRequests = new Map<string, Set<Promise<unknown>>>();
  private subscriptions: Array<Promise<Unlisten | undefined>> = [];
  private windowEvents: Promise<void> | undefined;
  private disposed = false;
  private theme: ThemeSnapshot = { mode: 'dark', variables: {} };
  private readonly options: Required<Omit<RuntimeOptions, 'bridge'>> & Pick<RuntimeOptions, 'bridge'>;

  constructor(
    private readonly events: RuntimeEvents,
    options: RuntimeOptions = {},
  ) {
    this.options = {
      bridge: options.bridge ?? defaultBridge,
      createWorker: options.createWorker ?? defaultWorker,
      createChannel: options.createChannel ?? (() => new MessageChannel()),
      desktopVersion: options.desktopVersion ?? (() => this.readDesktopVersion()),
      assetBase: options.assetBase ?? APPLICATION_ASSET_BASE,
      timers: options.timers ?? { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (h) => clearTimeout(h as number) },
      activationTimeoutMs: options.activationTimeoutMs ?? DEFAULT_LIFECYCLE_TIMEOUT_MS,
      deactivationTimeoutMs: options.deactivationTimeoutMs ?? DEFAULT_LIFECYCLE_TIMEOUT_MS,
      maxPendingHostRequests: options.maxPendingHostRequests ?? DEFAULT_MAX_PENDING_HOST_REQUESTS,
    };
    this.start();
  }

  private invoke(command: string, args?: unknown): Promise<unknown> {
    const bridge = this.options.bridge?.();
    if (!bridge) {
      return Promise.reject(new Error('the desktop shell is not available to this page'));
    }
    return Promise.resolve().then(() => bridge.invoke(command, args));
  }

  private async readDesktopVersion(): Promise<string> {
    const settings = (await this.invoke('settings_get')) as { applicationVersion?: string } | null;
    return settings?.applicationVersion ?? '';
  }

  private listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten | undefined> {
    const bridge = this.options.bridge?.();
    if (!bridge) {
      return Promise.resolve(undefined);
    }
    return Promise.resolve()
      .then(() => bridge.listen<T>(event, handler))
      .then((stop) => {
        if (this.disposed) {
          stop();
          return undefined;
        }
        return stop;
      });
  }

  start(): void {
    if (this.subscriptions.length > 0) {
      return;
    }
    type ProcessEvent = { applicationId: string; processId: unknown; kind: unknown; data: unknown; code: unknown; message: unknown };
    const process = this.listen<ProcessEvent>('application://process', (event) => {
      const { processId, kind, data, code, message } = event;
      this.runtimes.get(event.applicationId)?.worker.postMessage({ type: 'process-event', processId, kind, data, code, message });
    });
    const tray = this.listen<{ applicationId: string; itemId: string }>('application://tray', (event) => {
      this.runtimes.get(event.applicationId)?.worker.postMessage({ type: 'tray-event', itemId: event.itemId });
    });
    const closed = this.listen<{ applicationId: string; windowId: string }>('application://window-closed', (event) => {
      const record = this.runtimes.get(event.applicationId);
      if (record) {
        record.views.delete(event.windowId);
        record.worker.postMessage({ type: 'window-closed', windowId: event.windowId });
      }
    });
    const windowView = this.listen<{ applicationId: string; windowId: string; viewId: string; state: unknown; message: unknown }>(
      'application://window-view',
      (event) => this.onWindowView(event),
    );
    this.subscriptions = [process, tray, closed, windowView];
    this.windowEvents = Promise.all([closed, windowView]).then(() => undefined);
    // A failed subscription must not leave an unhandled rejection behind.
    for (const subscription of this.subscriptions) {
      subscription.catch((error: unknown) => console.error('Could not subscribe to application events', error));
    }
  }

  activate(application: ApplicationRecord): Promise<void> {
    const id = application.id;
    if (this.stopping.has(id)) {
      return Promise.reject(new Error('Application is stopping'));
    }
    const existing = this.runtimes.get(id);
    if (existing) {
      return existing.activation;
    }
    let worker: WorkerLike;
    try {
      worker = this.options.createWorker(`quovanta:${id}`, id);
    } catch (error) {
      this.events.onError(id, `[application:${id}] ${errorText(error)}`);
      return Promise.reject(error);
    }
    const record: RuntimeRecord = {
      application,
      helpItems: [],
      activation: Promise.resolve(),
      views: new Map(),
      pendingTabCloseRequests: new Map(),
      worker,
      lifetime: new AbortController(),
      activated: false,
      pendingHostRequests: 0,
    };
    this.runtimes.set(id, record);
    const activated = this.waitForActivation(record);
    // The activation needs the desktop's version; a failure to read it is
    // reported like any other failed activation.
    const version = this.options.desktopVersion().catch((error: unknown) => {
      if (this.runtimes.get(id)?.worker === worker) {
        this.events.onError(id, `[application:${id}] could not read the desktop version: ${errorText(error)}`);
      }
      throw error;
    });
    const posted = version.then((version) => {
      if (this.runtimes.get(id)?.worker !== worker) {
        throw new Error('Application runtime is stopped');
      }
      worker.postMessage({
        type: 'activate',
        application: { id, name: application.name, publisher: application.publisher, version: application.version },
        platform: { version },
        mainUrl: applicationUrl(id, application.main, this.options.assetBase),
      });
    });
    record.activation = Promise.all([activated, posted]).then(
      () => undefined,
      (error: unknown) => {
        const holder = this.runtimes.get(id);
        if (!holder || holder.worker === worker) {
          this.events.onSetHelpItems(id, []);
          this.clearTrayItems(id);
          this.clearWindows(id);
          this.stopRuntime(id, errorText(error), worker);
        }
        throw error;
      },
    );
    // Callers that do not wait for the outcome must not leave it unhandled.
    record.activation.catch(() => {});
    return record.activation;
  }

  private waitForActivation(record: RuntimeRecord): Promise<void> {
    const id = record.application.id;
    const { worker, lifetime } = record;
    return new Promise<void>((resolve, reject) => {
      const timers = this.options.timers;
      const deadline = timers.setTimeout(
        () => fail(`application did not activate within ${seconds(this.options.activationTimeoutMs)}`),
        this.options.activationTimeoutMs,
      );
      const settle = () => timers.clearTimeout(deadline);
      lifetime.signal.addEventListener('abort', () => {
        settle();
        reject(lifetime.signal.reason);
      });
      const fail = (reason: string) => {
        settle();
        if (lifetime.signal.aborted) {
          return;
        }
        const text = `[application:${id}] ${reason}`;
        this.events.onError(id, text);
        if (this.runtimes.get(id)?.worker === worker) {
          this.stopRuntime(id, text, worker);
        }
        if (!record.activated) {
          reject(new Error(text));
        }
      };
      worker.addEventListener('error', (event: { message?: string; preventDefault?: () => void }) => {
        event.preventDefault?.();
        fail(event.message || 'application Worker failed');
      });
      worker.addEventListener('messageerror', () => fail('application Worker sent an unreadable message'));
      worker.addEventListener('message', (event: { data: WorkerToRuntime }) => {
        const message = event.data;
        if (lifetime.signal.aborted || typeof message !== 'object' || message === null) {
          return;
        }
        if (message.type === 'deactivated') {
          record.deactivated?.(message.error);
          return;
        }
        if (message.type === 'activation-error') {
          fail(withMessage(message.message, message.stack) || 'application Worker failed');
          return;
        }
        if (message.type === 'activated') {
          if (!record.activated) {
            record.activated = true;
            settle();
            this.events.onLog(id, `[application:${id}] activated`);
            resolve();
          }
          return;
        }
        this.handleWorkerMessage(record, message);
      });
    });
  }

  private handleWorkerMessage(record: RuntimeRecord, message: WorkerToRuntime): void {
    const id = record.application.id;
    const stopping = this.stopping.has(id);
    switch (message.type) {
      case 'log': {
        const text = `[application:${id}] ${String(message.message)}`;
        if (message.level === 'error') {
          this.events.onError(id, text);
        } else {
          this.events.onLog(id, text);
        }
        break;
      }
      case 'tab-before-close-response': {
        const waiter = record.pendingTabCloseRequests.get(message.requestId);
        if (!waiter) {
          return;
        }
        record.pendingTabCloseRequests.delete(message.requestId);
        if (message.error) {
          this.events.onError(id, `[application:${id}] before-close handler failed: ${String(message.error)}`);
        }
        waiter(message.allowed === true && !message.error);
        break;
      }
      case 'view-message':
        if (!stopping) {
          this.routeViewMessage(record, message);
        }
        break;
      case 'host-request':
        this.handleHostRequest(record, message);
        break;
      case 'tab-open': {
        const tab = tabFromApplication(message.tab);
        if (!stopping && tab) {
          this.events.onOpenTab(id, tab);
        }
        break;
      }
      case 'tab-close':
        this.events.onCloseTab(id, String(message.tabId));
        break;
      case 'view-container-title':
        if (!stopping) {
          this.events.onSetViewContainerTitle(id, String(message.containerId), String(message.title));
        }
        break;
      case 'view-title':
        if (!stopping) {
          this.events.onSetViewTitle(id, String(message.viewId), String(message.title));
        }
        break;
    }
  }

  private routeViewMessage(record: RuntimeRecord, message: Extract<WorkerToRuntime, { type: 'view-message' }>): void {
    if (message.viewInstanceId !== undefined) {
      record.views.get(message.viewInstanceId)?.port.postMessage(message.message);
      return;
    }
    for (const view of record.views.values()) {
      if (message.viewId === undefined || view.viewId === message.viewId) {
        view.port.postMessage(message.message);
      }
    }
  }

  private handleHostRequest(record: RuntimeRecord, message: Extract<WorkerToRuntime, { type: 'host-request' }>): void {
    const id = record.application.id;
    const { requestId, method, payload } = message;
    const respond = (body: { result?: unknown; error?: string }) => {
      if (!record.lifetime.signal.aborted) {
        record.worker.postMessage({ type: 'host-response', requestId, ...body });
      }
    };
    if (record.pendingHostRequests >= this.options.maxPendingHostRequests) {
      respond({ error: `too many host requests in progress (at most ${this.options.maxPendingHostRequests})` });
      return;
    }
    record.pendingHostRequests += 1;
    const request = invokeHostMethod(
      {
        applicationId: id,
        stopping: this.stopping.has(id),
        events: this.events,
        invoke: (command, args) => this.invoke(command, args),
        record: () => this.runtimes.get(id),
        storeHelpItems: (items) => {
          const current = this.runtimes.get(id);
          if (current) {
            current.helpItems = items;
          }
          this.events.onSetHelpItems(id, items);
        },
        windowEventsReady: () =>
          (this.windowEvents ?? Promise.resolve()).then(() => {
            if (this.disposed) {
              throw new Error('Application runtime is stopped');
            }
          }),
      },
      typeof method === 'string' ? method : String(method),
      payload,
    );
    if (RESOURCE_METHODS.has(method)) {
      const set = this.resourceRequests.get(id) ?? new Set();
      this.resourceRequests.set(id, set);
      set.add(request);
      request.then(
        () => set.delete(request),
        () => set.delete(request),
      );
    }
    request.then(
      (result) => respond({ result: result ?? null }),
      (error: unknown) => respond({ error: errorText(error) }),
    ).finally(() => {
      record.pendingHostRequests -= 1;
    });
  }

  private onWindowView(event: { applicationId: string; windowId: string; viewId: string; state: unknown; message: unknown }): void {
    const record = this.runtimes.get(event.applicationId);
    if (!record || this.stopping.has(event.applicationId)) {
      return;
    }
    if (!record.views.has(event.windowId)) {
      let queue = Promise.resolve();
      const { applicationId, windowId } = event;
      record.views.set(windowId, {
        viewId: event.viewId,
        port: {
          postMessage: (message) => {
            queue = queue
              .then(() => this.invoke('application_window_view_deliver', { applicationId, windowId, message }))
              .then(
                () => undefined,
                () => undefined,
              );
          },
          close: () => {},
        },
      });
    }
    record.worker.postMessage({
      type: 'view-message',
      viewInstanceId: event.windowId,
      viewId: event.viewId,
      state: event.state,
      message: event.message,
    });
  }

  // Connects the view that `frame` has loaded. Its port is posted to the
  // view's own origin only, so a frame that has followed a link elsewhere
  // never receives it; and the view is told the application's messages only
  // once its page has answered on the port, so a frame that is away is not
  // connected until a later load brings it back (the caller connects again
  // on every load, disconnecting first).
  connectView(
    applicationId: string,
    viewId: string,
    frame: { contentWindow: Window | null },
    state: unknown,
    viewOrigin: string,
  ): () => void {
    const record = this.runtimes.get(applicationId);
    const target = frame.contentWindow;
    if (!record || !target) {
      throw new Error(`application runtime is not available: ${applicationId}`);
    }
    if (!viewOrigin || viewOrigin === 'null' || viewOrigin === '*') {
      throw new Error(`a view needs an origin of its own: ${viewId}`);
    }
    const viewInstanceId = crypto.randomUUID();
    const { port1, port2 } = this.options.createChannel();
    let connected = false;
    let ended = false;
    port1.onmessage = (event: MessageEvent) => {
      const message = event.data as { type?: unknown; requestId?: unknown };
      if (ended) {
        return;
      }
      if (this.stopping.has(applicationId)) {
        if (message && message.type === 'request') {
          port1.postMessage({ type: 'response', requestId: message.requestId, error: 'Application is stopping' });
        }
        return;
      }
      if (!connected && this.runtimes.get(applicationId) === record) {
        connected = true;
        record.views.set(viewInstanceId, { viewId, port: port1 });
      }
      record.worker.postMessage({ type: 'view-message', viewId, viewInstanceId, state, message });
    };
    port1.start();
    target.postMessage(
      { type: 'quovanta.view.connect', applicationId, viewId, viewInstanceId, state, theme: this.theme },
      viewOrigin,
      [port2],
    );
    return () => {
      ended = true;
      port1.postMessage({ type: 'closed', error: 'View disconnected' });
      port1.close();
      record.views.delete(viewInstanceId);
    };
  }

  setTheme(theme: ThemeSnapshot): void {
    this.theme = theme;
    this.invoke('application_window_set_theme', { theme }).catch((error: unknown) =>
      console.error('Could not update application window themes', error),
    );
    for (const record of this.runtimes.values()) {
      for (const view of record.views.values()) {
        view.port.postMessage({ type: 'theme', theme });
      }
    }
  }

  executeCommand(applicationId: string, command: string): void {
    if (this.stopping.has(applicationId)) {
      return;
    }
    const record = this.runtimes.get(applicationId);
    if (!record) {
      throw new Error(`application runtime is not available: ${applicationId}`);
    }
    record.worker.postMessage({ type: 'command-execute', command });
  }

  async requestTabClose(applicationId: string, tabId: string): Promise<boolean> {
    if (this.stopping.has(applicationId)) {
      return false;
    }
    const record = this.runtimes.get(applicationId);
    if (!record) {
      return true;
    }
    try {
      await record.activation;
    } catch {
      return false;
    }
    if (this.stopping.has(applicationId) || this.runtimes.get(applicationId) !== record) {
      return false;
    }
    const requestId = crypto.randomUUID();
    return new Promise<boolean>((resolve) => {
      record.pendingTabCloseRequests.set(requestId, resolve);
      try {
        record.worker.postMessage({ type: 'tab-before-close', requestId, tabId });
      } catch (error) {
        record.pendingTabCloseRequests.delete(requestId);
        this.events.onError(applicationId, `[application:${applicationId}] could not check tab close: ${errorText(error)}`);
        resolve(false);
      }
    });
  }

  // Stops one application: its worker is asked to deactivate, and within
  // the deactivation budget (which covers an activation still under way, the
  // application's own deactivation and its pending resource requests) it
  // is ended whatever it does.
  async deactivate(applicationId: string): Promise<void> {
    this.stopping.add(applicationId);
    const { timers, deactivationTimeoutMs } = this.options;
    let expired = false;
    let handle: unknown;
    const deadline = new Promise<void>((resolve) => {
      handle = timers.setTimeout(() => {
        expired = true;
        resolve();
      }, deactivationTimeoutMs);
    });
    const within = (work: Promise<unknown>) => Promise.race([work.then(() => undefined, () => undefined), deadline]);
    try {
      const record = this.runtimes.get(applicationId);
      if (record) {
        await within(this.deactivateWorker(record));
        if (expired) {
          this.events.onError(
            applicationId,
            `[application:${applicationId}] did not deactivate within ${seconds(deactivationTimeoutMs)}; its worker was ended`,
          );
        }
        if (this.runtimes.get(applicationId) === record) {
          this.stopRuntime(applicationId, 'Application stopped', record.worker);
        }
      }
      this.events.onSetHelpItems(applicationId, []);
      const pending = [...(this.resourceRequests.get(applicationId) ?? [])];
      if (!expired) {
        await within(Promise.allSettled(pending));
        if (expired) {
          this.events.onError(
            applicationId,
            `[application:${applicationId}] host requests still pending after ${seconds(deactivationTimeoutMs)}`,
          );
        }
      }
    } finally {
      timers.clearTimeout(handle);
    }
  }

  private async deactivateWorker(record: RuntimeRecord): Promise<void> {
    const id = record.application.id;
    const { signal } = record.lifetime;
    if (signal.aborted) {
      return;
    }
    const finished = new Promise<void>((resolve) => {
      record.deactivated = (error) => {
        if (error) {
          this.events.onError(id, String(error));
        }
        resolve();
      };
      signal.addEventListener('abort', () => resolve());
    });
    try {
      await record.activation;
    } catch {
      return;
    }
    if (signal.aborted) {
      return;
    }
    record.worker.postMessage({ type: 'deactivate' });
    await finished;
  }

  resumeDiscovery(): void {
    this.stopping.clear();
  }

  private stopRuntime(applicationId: string, reason: string, worker: WorkerLike): void {
    const record = this.runtimes.get(applicationId);
    if (!record || record.worker !== worker) {
      return;
    }
    this.runtimes.delete(applicationId);
    record.lifetime.abort(new Error(reason));
    for (const waiter of record.pendingTabCloseRequests.values()) {
      waiter(false);
    }
    record.pendingTabCloseRequests.clear();
    for (const view of record.views.values()) {
      view.port.postMessage({ type: 'closed', error: reason });
      view.port.close();
    }
    record.views.clear();
    record.worker.terminate();
  }

  private clearTrayItems(applicationId: string): void {
    this.invoke('application_tray_set_items', { applicationId, request: { items: [] } }).catch(() => {});
  }

  private clearWindows(applicationId: string): void {
    this.invoke('application_window_close_all', { applicationId }).catch(() => {});
  }

  isActive(applicationId: string): boolean {
    return this.runtimes.get(applicationId)?.activated === true;
  }

  dispose(): void {
    this.disposed = true;
    for (const subscription of this.subscriptions) {
      subscription.then((stop) => stop?.(), () => {});
    }
    this.subscriptions = [];
    for (const [id, record] of [...this.runtimes]) {
      this.events.onSetHelpItems(id, []);
      this.clearTrayItems(id);
      this.clearWindows(id);
      this.stopRuntime(id, 'Application runtime disposed', record.worker);
    }
    this.runtimes.clear();
  }
}
