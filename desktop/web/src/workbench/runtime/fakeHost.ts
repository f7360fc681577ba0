// Test stand-ins for what the runtime meets: the desktop shell's bridge
// (records every command, answers by a table the test sets, delivers
// events), a worker that runs the real worker side in-process over
// copied messages, and timers that move only when the test says so.
import type { ShellBridge } from '../../shell/bridge';
import type { RuntimeEvents, RuntimeToWorker, WorkerToRuntime } from './protocol';
import type { Timers, WorkerLike } from './ApplicationRuntime';
import { startApplicationWorker } from './workerSide';

type Answer = (args: unknown) => unknown;

export class FakeShell implements ShellBridge {
  readonly calls: Array<{ command: string; args: unknown }> = [];
  readonly answers = new Map<string, Answer>();
  readonly listeners = new Map<string, Array<(payload: unknown) => void>>();

  invoke<T>(command: string, args?: unknown): Promise<T> {
    this.calls.push({ command, args });
    const answer = this.answers.get(command);
    if (!answer) {
      return Promise.resolve(null as T);
    }
    try {
      return Promise.resolve(answer(args) as T);
    } catch (error) {
      return Promise.reject(error);
    }
  }

  listen<T>(event: string, callback: (payload: T) => void) {
    const list = this.listeners.get(event) ?? [];
    list.push(callback as (payload: unknown) => void);
    this.listeners.set(event, list);
    return Promise.resolve(() => {
      this.listeners.set(event, (this.listeners.get(event) ?? []).filter((item) => item !== callback));
    });
  }

  emit(event: string, payload: unknown): void {
    for (const listener of this.listeners.get(event) ?? []) {
      listener(payload);
    }
  }

  called(command: string) {
    return this.calls.filter((call) => call.command === command).map((call) => call.args);
  }
}

export class ManualTimers implements Timers {
  private now = 0;
  private next = 1;
  private readonly due = new Map<number, { at: number; callback: () => void }>();

  setTimeout(callback: () => void, ms: number): unknown {
    const handle = this.next++;
    this.due.set(handle, { at: this.now + ms, callback });
    return handle;
  }

  clearTimeout(handle: unknown): void {
    this.due.delete(handle as number);
  }

  get pending(): number {
    return this.due.size;
  }

  advance(ms: number): void {
    this.now += ms;
    for (const [handle, timer] of [...this.due].sort((a, b) => a[1].at - b[1].at)) {
      if (timer.at <= this.now) {
        this.due.delete(handle);
        timer.callback();
      }
    }
  }
}

export type ModuleTable = Record<string, Record<string, unknown>>;

// A "worker" whose inside is the real worker side, loading its modules from
// a table; messages are copied and delivered asynchronously in order, as
// between real threads.
export class LoopbackWorker implements WorkerLike {
  terminated = false;
  readonly received: RuntimeToWorker[] = [];
  private readonly outside = new Map<string, Array<(event: never) => void>>();
  private readonly inside: Array<(event: { data: unknown }) => void> = [];

  constructor(
    readonly name: string,
    modules: ModuleTable,
  ) {
    startApplicationWorker(
      {
        postMessage: (message: WorkerToRuntime) => this.fromInside(message),
        addEventListener: (_type, listener) => this.inside.push(listener),
      },
      async (url) => {
        const module = modules[url];
        if (!module) {
          throw new Error(`module not found: ${url}`);
        }
        return module;
      },
    );
  }

  // What a hostile worker can send without any application code.
  fromInside(message: unknown): void {
    const copy = structuredClone(message);
    queueMicrotask(() => !this.terminated && this.dispatch('message', { data: copy }));
  }

  fail(message: string): void {
    queueMicrotask(() => !this.terminated && this.dispatch('error', { message }));
  }

  postMessage(message: RuntimeToWorker): void {
    if (this.terminated) {
      return;
    }
    this.received.push(message);
    const copy = structuredClone(message);
    queueMicrotask(() => {
      if (!this.terminated) {
        for (const listener of this.inside) {
          listener({ data: copy });
        }
      }
    });
  }

  terminate(): void {
    this.terminated = true;
  }

  addEventListener(type: string, listener: (event: never) => void): void {
    this.outside.set(type, [...(this.outside.get(type) ?? []), listener]);
  }

  private dispatch(type: string, event: unknown): void {
    for (const listener of this.outside.get(type) ?? []) {
      (listener as (event: unknown) => void)(event);
    }
  }
}

// The workbench's side as a recorder; confirmations answer by `confirm`.
export function recordingEvents(confirm: () => Promise<boolean> = () => Promise.resolve(true)) {
  const lines: Array<{ level: 'error' | 'info'; text: string }> = [];
  const help = new Map<string, unknown[]>();
  const tabs: Array<{ applicationId: string; tab: unknown }> = [];
  const closedTabs: string[] = [];
  const titles: string[] = [];
  const events: RuntimeEvents = {
    onSetHelpItems: (id, items) => help.set(id, items),
    onOpenTab: (applicationId, tab) => tabs.push({ applicationId, tab }),
    onCloseTab: (id, tabId) => closedTabs.push(`${id}:${tabId}`),
    onConfirmDialog: () => confirm(),
    onError: (_id, text) => lines.push({ level: 'error', text }),
    onLog: (_id, text) => lines.push({ level: 'info', text }),
    onSetViewContainerTitle: (_id, containerId, title) => titles.push(`${containerId}=${title}`),
    onSetViewTitle: (_id, viewId, title) => titles.push(`${viewId}=${title}`),
  };
  return { events, lines, help, tabs, closedTabs, titles };
}

// Lets every queued message and promise continuation run.
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) {
    await new Promise<void>((resolve) => setTimeout(resolve, 0));
  }
}
