// The splash page's behaviour on its own markup (splash.html), with a
// stand-in for the desktop shell's bridge that records what the page asks
// and lets the test deliver lifecycle events and settle each command.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { ShellBridge } from '../shell/bridge';
import markup from '../../splash.html?raw';
import { FIRST_FRAME_BOUND_MS, firstFrame, startSplash } from './splash';

interface Pending {
  command: string;
  args: unknown;
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

class FakeShell implements ShellBridge {
  readonly calls: Pending[] = [];
  readonly listeners = new Map<string, Array<(payload: unknown) => void>>();
  // What the next `listen` gives: the stop function, or a rejection.
  listenOutcome: 'ok' | { reject: unknown } = 'ok';
  // The commands in the order they were invoked, with the number of
  // listeners in place at that moment.
  readonly log: Array<{ command: string; listening: number }> = [];

  invoke<T>(command: string, args?: unknown): Promise<T> {
    this.log.push({ command, listening: this.listeners.get('system://lifecycle')?.length ?? 0 });
    return new Promise<T>((resolve, reject) => {
      this.calls.push({ command, args, resolve: resolve as (value: unknown) => void, reject });
    });
  }
  listen<T>(event: string, callback: (payload: T) => void) {
    if (this.listenOutcome !== 'ok') {
      return Promise.reject(this.listenOutcome.reject);
    }
    const list = this.listeners.get(event) ?? [];
    list.push(callback as (payload: unknown) => void);
    this.listeners.set(event, list);
    return Promise.resolve(() => {});
  }
  deliver(payload: unknown) {
    for (const callback of this.listeners.get('system://lifecycle') ?? []) {
      callback(payload);
    }
  }
  pending(command: string): Pending {
    const call = this.calls.find((item) => item.command === command);
    if (!call) {
      throw new Error(`${command} was not invoked`);
    }
    this.calls.splice(this.calls.indexOf(call), 1);
    return call;
  }
}

let shell: FakeShell;
let errors: unknown[][];

// The page loaded; its first frame is on screen once `painted` resolves
// (at once unless given).
function load(painted: () => Promise<void> = () => Promise.resolve()) {
  document.documentElement.innerHTML = new DOMParser().parseFromString(markup, 'text/html').documentElement.innerHTML;
  errors = [];
  return startSplash({
    document,
    bridge: () => shell,
    console: { error: (...args: unknown[]) => errors.push(args) },
    painted,
  });
}
const status = () => document.getElementById('status')!.textContent;
const failedLook = () => document.body.classList.contains('failed');
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

beforeEach(() => {
  shell = new FakeShell();
});

describe('the splash page', () => {
  it('subscribes before it asks for the start, asks once, and shows events that arrive before the answer', async () => {
    const started = load();
    expect(status()).toBe('Preparing platform…');
    await settle();
    expect(shell.log).toEqual([{ command: 'start_system', listening: 1 }]);
    const start = shell.pending('start_system');
    expect(start.args).toBeUndefined();
    shell.deliver({ kind: 'starting', subsystemCount: 3 });
    expect(status()).toBe('Starting platform (3 subsystems)…');
    start.resolve(null);
    await started;
    shell.deliver({ kind: 'running' });
    expect(status()).toBe('Platform ready');
    expect(shell.log.map((entry) => entry.command)).toEqual(['start_system']);
    expect(errors).toEqual([]);
  });

  it('asks for the start only once its first frame is on screen', async () => {
    let onScreen = () => {};
    void load(() => new Promise<void>((resolve) => (onScreen = resolve)));
    await settle();
    expect(shell.log).toEqual([]);
    onScreen();
    await settle();
    expect(shell.log).toEqual([{ command: 'start_system', listening: 1 }]);
  });

  it('takes the second frame as painted, or the bound when the page gets no frames', async () => {
    vi.useFakeTimers();
    try {
      const frames: FrameRequestCallback[] = [];
      vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => frames.push(callback));
      let painted = false;
      void firstFrame().then(() => (painted = true));
      frames.shift()?.(0);
      await Promise.resolve();
      expect(painted).toBe(false);
      frames.shift()?.(16);
      await Promise.resolve();
      expect(painted).toBe(true);

      // A window that is not on screen: no frame ever comes.
      painted = false;
      void firstFrame().then(() => (painted = true));
      await vi.advanceTimersByTimeAsync(FIRST_FRAME_BOUND_MS - 1);
      expect(painted).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      expect(painted).toBe(true);
    } finally {
      vi.unstubAllGlobals();
      vi.useRealTimers();
    }
  });

  it('shows each lifecycle event as its status line', async () => {
    void load();
    await settle();
    const rows: Array<[unknown, string]> = [
      [{ kind: 'starting', subsystemCount: 2 }, 'Starting platform (2 subsystems)…'],
      [{ kind: 'subsystemStarting', subsystemId: 'yvo' }, 'Starting yvo…'],
      [{ kind: 'subsystemRunning', subsystemId: 'yvo', processId: 4242 }, 'yvo is ready (process 4242)'],
      [{ kind: 'subsystemOutput', subsystemId: 'ai', message: 'index built' }, 'ai: index built'],
      [{ kind: 'subsystemFailed', subsystemId: 'ai', message: 'exited with 3' }, 'ai failed to start: exited with 3'],
      [{ kind: 'subsystemStopping', subsystemId: 'yvo' }, 'Stopping yvo…'],
      [{ kind: 'running' }, 'Platform ready'],
      [{ kind: 'stopping' }, 'Stopping platform…'],
      [{ kind: 'subsystemStopped', subsystemId: 'yvo' }, 'yvo stopped'],
      [{ kind: 'stopped' }, 'Platform stopped'],
      [{ kind: 'restarting' }, 'Starting platform…'],
      [{ kind: 'Running' }, 'Starting platform…'],
      [null, 'Starting platform…'],
      ['running', 'Starting platform…'],
    ];
    for (const [event, text] of rows) {
      shell.deliver(event);
      expect(status(), JSON.stringify(event)).toBe(text);
      expect(failedLook(), JSON.stringify(event)).toBe(false);
    }
  });

  it('takes the failure look at "failed" only, and keeps it for the events after it', async () => {
    void load();
    await settle();
    shell.deliver({ kind: 'subsystemFailed', subsystemId: 'yvo', message: 'no such file' });
    expect(failedLook()).toBe(false);
    expect(getComputedStyle(document.getElementById('close')!).display).toBe('none');
    shell.deliver({ kind: 'failed', message: 'yvo: no such file' });
    expect(status()).toBe('Platform startup failed: yvo: no such file');
    expect(failedLook()).toBe(true);
    expect(getComputedStyle(document.getElementById('close')!).display).toBe('inline-block');
    shell.deliver({ kind: 'stopped' });
    expect(status()).toBe('Platform stopped');
    expect(failedLook()).toBe(true);
  });

  it('asks to close with the failure, and a refused close only reaches the console', async () => {
    void load();
    await settle();
    shell.pending('start_system').resolve(null);
    shell.deliver({ kind: 'failed', message: 'boom' });
    document.getElementById('close')!.click();
    const close = shell.pending('close_startup_failure');
    expect(close.args).toBeUndefined();
    close.reject('the platform has not reported a startup failure');
    await settle();
    expect(errors).toEqual([['Failed to close after startup error', 'the platform has not reported a startup failure']]);
    expect(status()).toBe('Platform startup failed: boom');
    expect(failedLook()).toBe(true);
    // The button still works after a refusal.
    document.getElementById('close')!.click();
    shell.pending('close_startup_failure').resolve(null);
  });

  // Each row refuses one step: the subscription before the page loads, or
  // the start once the page has asked for it.
  const refusals: Array<[string, { before?: (fake: FakeShell) => void; after?: (fake: FakeShell) => void }]> = [
    ['the subscription', { before: (fake) => (fake.listenOutcome = { reject: 'events are not available' }) }],
    ['the start', { after: (fake) => fake.pending('start_system').reject('events are not available') }],
  ];
  it.each(refusals)('shows a refusal of %s as its text, without the failure look', async (_name, refuse) => {
    refuse.before?.(shell);
    const started = load();
    await settle();
    refuse.after?.(shell);
    await started;
    expect(status()).toBe('Startup failed: events are not available');
    expect(failedLook()).toBe(false);
    expect(errors).toEqual([['Splash startup failed', 'events are not available']]);
  });

  it('says so when the page has no bridge at all', async () => {
    document.documentElement.innerHTML = new DOMParser().parseFromString(markup, 'text/html').documentElement.innerHTML;
    const logged = vi.fn();
    await startSplash({
      document,
      bridge: () => {
        throw new Error('the desktop shell is not available to this page');
      },
      console: { error: logged },
    });
    expect(document.getElementById('status')!.textContent).toBe(
      'Startup failed: the desktop shell is not available to this page',
    );
    expect(logged).toHaveBeenCalledOnce();
  });
});
