// The application runtime with the real worker side behind a loopback
// worker, a fake shell and manual timers: activation and its failures,
// deactivation, before-close questions, views, and hostile applications.
import { describe, expect, it } from 'vitest';
import { ApplicationRuntime } from './ApplicationRuntime';
import { FakeShell, LoopbackWorker, ManualTimers, recordingEvents, settle, type ModuleTable } from './fakeHost';
import type { ApplicationRecord } from './protocol';

// Each application loads the SDK from its own origin.
const sdkUrl = (id: string) => `quovanta-ui://${id}/sdk/runtime.js`;
const mainUrl = (id: string) => `quovanta-ui://${id}/main.js`;

function application(id: string, extra: Partial<ApplicationRecord> = {}): ApplicationRecord {
  return { id, name: `Name of ${id}`, publisher: 'p', version: '1.0.0', main: './main.js', ...extra };
}

function setup(mains: Record<string, Record<string, unknown>>, options: { timeoutMs?: number } = {}) {
  const shell = new FakeShell();
  shell.answers.set('settings_get', () => ({ applicationVersion: '1.1.24' }));
  const hostEvents: Array<[string, unknown]> = [];
  const sdk = {
    initializeRuntime: () => {},
    dispatchHostEvent: (event: string, payload: unknown) => hostEvents.push([event, payload]),
  };
  const modules: ModuleTable = {};
  for (const [id, module] of Object.entries(mains)) {
    modules[sdkUrl(id)] = sdk;
    modules[mainUrl(id)] = module;
    modules[sdkUrl(id)] = sdk;
  }
  const workers: LoopbackWorker[] = [];
  const timers = new ManualTimers();
  const recorded = recordingEvents();
  const runtime = new ApplicationRuntime(recorded.events, {
    bridge: () => shell,
    timers,
    activationTimeoutMs: options.timeoutMs,
    deactivationTimeoutMs: options.timeoutMs,
    createWorker: (name) => {
      const worker = new LoopbackWorker(name, modules);
      workers.push(worker);
      return worker;
    },
  });
  return { shell, runtime, workers, timers, hostEvents, ...recorded };
}

const never = () => new Promise<never>(() => {});

describe('activation', () => {
  it('starts one named worker for concurrent callers, hands it its identity and logs activation', async () => {
    let context: { application: { id: string }; platform: { version: string } } | undefined;
    const env = setup({ 'dev.one': { activate: (c: typeof context) => void (context = c) } });
    const first = env.runtime.activate(application('dev.one'));
    const second = env.runtime.activate(application('dev.one'));
    await Promise.all([first, second]);
    expect(env.workers.map((worker) => worker.name)).toEqual(['quovanta:dev.one']);
    expect(env.workers[0].received[0]).toMatchObject({
      type: 'activate',
      application: { id: 'dev.one', name: 'Name of dev.one' },
      platform: { version: '1.1.24' },
      mainUrl: mainUrl('dev.one'),
    });
    expect(context?.platform.version).toBe('1.1.24');
    expect(Object.isFrozen(context?.application)).toBe(true);
    expect(env.lines).toEqual([{ level: 'info', text: '[application:dev.one] activated' }]);
    expect(env.timers.pending).toBe(0);
  });

  // Each way an activation can fail: reported once, the application's
  // traces cleared, the worker ended, and a later activation starts afresh.
  const failures: Array<[string, Record<string, unknown>, (worker: LoopbackWorker) => void, string]> = [
    ['no activate export', {}, () => {}, 'main.js must export an activate(context) function'],
    ['activate throws', { activate: () => { throw new Error('boom'); } }, () => {}, 'boom'],
    ['activate throws an error whose stack lacks its message (as WebKit writes it)', {
      activate: () => {
        const error = new Error('kaboom');
        error.stack = '@quovanta-ui://dev.bad/main.js:1:10';
        throw error;
      },
    }, () => {}, 'kaboom'],
    ['worker error', { activate: never }, (worker) => worker.fail('script error'), 'script error'],
  ];
  it.each(failures)('%s', async (_name, module, provoke, reason) => {
    const env = setup({ 'dev.bad': module });
    const activation = env.runtime.activate(application('dev.bad'));
    await settle();
    provoke(env.workers[0]);
    await expect(activation).rejects.toThrow(reason);
    expect(env.lines.filter((line) => line.level === 'error')).toHaveLength(1);
    expect(env.lines[0].text).toMatch(/^\[application:dev\.bad\] /);
    expect(env.lines[0].text).toContain(reason);
    expect(env.help.get('dev.bad')).toEqual([]);
    expect(env.shell.called('application_tray_set_items')).toEqual([{ applicationId: 'dev.bad', request: { items: [] } }]);
    expect(env.shell.called('application_window_close_all')).toEqual([{ applicationId: 'dev.bad' }]);
    expect(env.workers[0].terminated).toBe(true);
    void env.runtime.activate(application('dev.bad'));
    expect(env.workers).toHaveLength(2);
  });

  it('reports a desktop version it cannot read, and ends the worker', async () => {
    const env = setup({ 'dev.one': { activate: () => {} } });
    env.shell.answers.set('settings_get', () => {
      throw 'could not parse settings.json: missing field `version`';
    });
    await expect(env.runtime.activate(application('dev.one'))).rejects.toBe(
      'could not parse settings.json: missing field `version`',
    );
    expect(env.lines).toEqual([
      {
        level: 'error',
        text: '[application:dev.one] could not read the desktop version: could not parse settings.json: missing field `version`',
      },
    ]);
    expect(env.workers[0].terminated).toBe(true);
    expect(env.timers.pending).toBe(0);
  });

  it('ends a worker that never activates once its budget is spent', async () => {
    const env = setup({ 'dev.slow': { activate: never } }, { timeoutMs: 5000 });
    const activation = env.runtime.activate(application('dev.slow'));
    await settle();
    env.timers.advance(4999);
    await settle();
    expect(env.workers[0].terminated).toBe(false);
    env.timers.advance(1);
    await expect(activation).rejects.toThrow('[application:dev.slow] application did not activate within 5 s');
    expect(env.workers[0].terminated).toBe(true);
    expect(env.lines.map((line) => line.text)).toEqual(['[application:dev.slow] application did not activate within 5 s']);
  });

  it('reports a worker failure after activation and stops the application', async () => {
    const env = setup({ 'dev.one': { activate: () => {} } });
    await env.runtime.activate(application('dev.one'));
    env.workers[0].fail('late failure');
    await settle();
    expect(env.lines.at(-1)).toEqual({ level: 'error', text: '[application:dev.one] late failure' });
    expect(env.workers[0].terminated).toBe(true);
    expect(() => env.runtime.executeCommand('dev.one', 'x')).toThrow('application runtime is not available: dev.one');
  });
});

describe('deactivation', () => {
  it('runs the application deactivate hook, then ends the worker and refuses a new activation', async () => {
    const calls: string[] = [];
    const env = setup({ 'dev.one': { activate: () => {}, deactivate: () => void calls.push('deactivate') } });
    await env.runtime.activate(application('dev.one'));
    await env.runtime.deactivate('dev.one');
    expect(calls).toEqual(['deactivate']);
    expect(env.workers[0].terminated).toBe(true);
    expect(env.help.get('dev.one')).toEqual([]);
    await expect(env.runtime.activate(application('dev.one'))).rejects.toThrow('Application is stopping');
    env.runtime.resumeDiscovery();
    await env.runtime.activate(application('dev.one'));
    expect(env.workers).toHaveLength(2);
  });

  // An application that never finishes activating, or whose deactivate
  // never returns, is still stopped within the budget.
  it.each([
    ['activate never returns', { activate: never }],
    ['deactivate never returns', { activate: () => {}, deactivate: never }],
  ])('%s', async (_name, module) => {
    const env = setup({ 'dev.stuck': module }, { timeoutMs: 1000 });
    const activation = env.runtime.activate(application('dev.stuck'));
    activation.catch(() => {});
    await settle();
    let done = false;
    const stop = env.runtime.deactivate('dev.stuck').then(() => void (done = true));
    await settle();
    expect(done).toBe(false);
    env.timers.advance(1000);
    await stop;
    expect(env.workers[0].terminated).toBe(true);
    expect(env.lines.some((line) => line.level === 'error' && line.text.startsWith('[application:dev.stuck] '))).toBe(true);
  });

  it('waits for a pending process start before it completes', async () => {
    let started: (value: unknown) => void = () => {};
    const env = setup({
      'dev.proc': { activate: (c: { host: { request(m: string, p: unknown): Promise<unknown> } }) => void c.host.request('process.run', { file: 'x' }).catch(() => {}) },
    });
    env.shell.answers.set('application_process_run', () => new Promise((resolve) => (started = resolve)));
    await env.runtime.activate(application('dev.proc'));
    await settle();
    let done = false;
    const stop = env.runtime.deactivate('dev.proc').then(() => void (done = true));
    await settle();
    expect(done).toBe(false);
    started({ id: 'p1', detached: false });
    await stop;
    expect(done).toBe(true);
  });

  it('answers the host stop request with its request id once the application is down', async () => {
    const { applicationManagerClient } = await import('./managerClient');
    const env = setup({ 'dev.one': { activate: never } }, { timeoutMs: 1000 });
    void env.runtime.activate(application('dev.one')).catch(() => {});
    const client = applicationManagerClient(env.shell);
    await client.onStopping((id) => env.runtime.deactivate(id));
    env.shell.emit('application-manager://stopping', { applicationId: 'dev.one', requestId: 'r-7' });
    await settle();
    expect(env.shell.called('application_manager_stopped')).toEqual([]);
    env.timers.advance(1000);
    await settle();
    expect(env.shell.called('application_manager_stopped')).toEqual([{ requestId: 'r-7', error: null }]);
  });
});

describe('tab close questions', () => {
  it('follows the handler: a truthy non-true answer refuses once, then the tab closes freely', async () => {
    type Context = { tabs: { onBeforeClose(id: string, handler: () => unknown): unknown } };
    const env = setup({
      'dev.tabs': {
        activate: (c: Context) => {
          c.tabs.onBeforeClose('one', () => 1);
          c.tabs.onBeforeClose('two', () => true);
          c.tabs.onBeforeClose('three', () => false);
          c.tabs.onBeforeClose('four', () => {
            throw new Error('handler broke');
          });
        },
      },
    });
    await env.runtime.activate(application('dev.tabs'));
    const ask = (tab: string) => env.runtime.requestTabClose('dev.tabs', tab);
    expect(await ask('one')).toBe(false);
    expect(await ask('one')).toBe(true);
    expect(await ask('two')).toBe(true);
    expect(await ask('three')).toBe(false);
    expect(await ask('three')).toBe(false);
    expect(await ask('unknown')).toBe(true);
    expect(await ask('four')).toBe(false);
    expect(env.lines.at(-1)?.text).toBe('[application:dev.tabs] before-close handler failed: handler broke');
  });

  it('answers false for questions still open when the application stops', async () => {
    const env = setup({
      'dev.tabs': { activate: (c: { tabs: { onBeforeClose(id: string, h: () => unknown): unknown } }) => void c.tabs.onBeforeClose('t', never) },
    });
    await env.runtime.activate(application('dev.tabs'));
    const answer = env.runtime.requestTabClose('dev.tabs', 't');
    await settle();
    env.runtime.dispose();
    expect(await answer).toBe(false);
  });
});

describe('commands and views', () => {
  it('runs registered commands and logs unknown and failing ones', async () => {
    const ran: string[] = [];
    type Context = { commands: { register(id: string, handler: () => unknown): { dispose(): void } } };
    const env = setup({
      'dev.cmd': {
        activate: (c: Context) => {
          c.commands.register('ok', () => void ran.push('ok'));
          c.commands.register('bad', () => Promise.reject(new Error('nope')));
          const old = c.commands.register('again', () => void ran.push('old'));
          old.dispose();
          c.commands.register('again', () => void ran.push('new'));
          old.dispose();
          expect(() => c.commands.register('ok', () => {})).toThrow('command is already registered: ok');
        },
      },
    });
    await env.runtime.activate(application('dev.cmd'));
    for (const command of ['ok', 'bad', 'missing', 'again']) {
      env.runtime.executeCommand('dev.cmd', command);
    }
    await settle();
    expect(ran).toEqual(['ok', 'new']);
    expect(env.lines.filter((line) => line.level === 'error').map((line) => line.text).sort()).toEqual([
      '[application:dev.cmd] command failed: bad nope',
      '[application:dev.cmd] command is not registered: missing',
    ]);
  });

  it('connects a frame view, answers its requests through the worker, and routes emitted events', async () => {
    type Context = {
      views: { handle(m: string, h: (p: unknown) => unknown): unknown; emit(e: string, p: unknown, v?: string): void };
    };
    let context: Context | undefined;
    const env = setup({
      'dev.view': {
        activate: (c: Context) => {
          context = c;
          c.views.handle('echo', (payload) => ({ echoed: payload }));
        },
      },
    });
    await env.runtime.activate(application('dev.view'));
    const connect = (viewId: string) => {
      const posted: Array<{ message: { type: string; viewInstanceId: string }; origin: string; port: MessagePort }> = [];
      const frame = {
        contentWindow: { postMessage: (message: never, origin: string, [port]: MessagePort[]) => posted.push({ message, origin, port }) },
      };
      const disconnect = env.runtime.connectView('dev.view', viewId, frame as never, { a: 1 }, 'quovanta-ui://dev.view');
      const port = posted[0].port;
      const seen: unknown[] = [];
      port.onmessage = (event) => seen.push(event.data);
      // The SDK's first word on the port.
      port.postMessage({ type: 'ready' });
      return { posted, port, seen, disconnect };
    };
    const left = connect('left');
    const right = connect('right');
    await settle();
    expect(left.posted[0].message).toMatchObject({ type: 'quovanta.view.connect', applicationId: 'dev.view', viewId: 'left' });
    expect(left.posted[0].origin).toBe('quovanta-ui://dev.view');
    left.port.postMessage({ type: 'request', requestId: 'q1', method: 'echo', payload: 5 });
    left.port.postMessage({ type: 'request', requestId: 'q2', method: 'other' });
    context?.views.emit('ping', 1, 'right');
    context?.views.emit('all', 2);
    await settle();
    expect(left.seen).toEqual([
      { type: 'event', event: 'all', payload: 2 },
      { type: 'response', requestId: 'q1', result: { echoed: 5 } },
      { type: 'response', requestId: 'q2', error: 'unknown view method: other' },
    ]);
    expect(right.seen).toEqual([
      { type: 'event', event: 'ping', payload: 1 },
      { type: 'event', event: 'all', payload: 2 },
    ]);
    left.disconnect();
    await settle();
    expect(left.seen.at(-1)).toEqual({ type: 'closed', error: 'View disconnected' });
    left.port.close();
    right.port.close();
    env.runtime.dispose();
  });

  // A view frame that has followed a link elsewhere: the port goes to the
  // view's own origin only, never to any origin, and the view hears nothing
  // of its application until its page answers on the port (a document of
  // another origin never receives it); a view without an origin of its own
  // is not connected at all.
  it('posts a view port to the view origin only and connects it once the page answers', async () => {
    const env = setup({ 'dev.away': { activate: (c: { views: { emit(e: string, p: unknown): void } }) => void (emit = c.views.emit) } });
    let emit: ((e: string, p: unknown) => void) | undefined;
    await env.runtime.activate(application('dev.away'));
    const posted: Array<{ origin: string; port: MessagePort }> = [];
    const frame = { contentWindow: { postMessage: (_m: never, origin: string, [port]: MessagePort[]) => posted.push({ origin, port }) } };
    for (const origin of ['*', 'null', '']) {
      expect(() => env.runtime.connectView('dev.away', 'v', frame as never, {}, origin)).toThrow('a view needs an origin of its own: v');
    }
    expect(posted).toEqual([]);
    const away = env.runtime.connectView('dev.away', 'v', frame as never, {}, 'quovanta-ui://dev.away');
    expect(posted.map((p) => p.origin)).toEqual(['quovanta-ui://dev.away']);
    const seen: unknown[] = [];
    posted[0].port.onmessage = (event) => seen.push(event.data);
    emit?.('news', 1);
    await settle();
    expect(seen).toEqual([]);
    away();
    await settle();
    expect(seen).toEqual([{ type: 'closed', error: 'View disconnected' }]);
    const back = env.runtime.connectView('dev.away', 'v', frame as never, {}, 'quovanta-ui://dev.away');
    const port = posted[1].port;
    const heard: unknown[] = [];
    port.onmessage = (event) => heard.push(event.data);
    port.postMessage({ type: 'ready' });
    await settle();
    emit?.('news', 2);
    await settle();
    expect(heard).toEqual([{ type: 'event', event: 'news', payload: 2 }]);
    back();
    port.close();
    posted[0].port.close();
    env.runtime.dispose();
  });

  it('passes shell events to the owning worker only after activation', async () => {
    const env = setup({ 'dev.ev': { activate: () => {} } });
    await env.runtime.activate(application('dev.ev'));
    env.shell.emit('application://tray', { applicationId: 'dev.ev', itemId: 'i1' });
    env.shell.emit('application://tray', { applicationId: 'dev.other', itemId: 'i2' });
    env.shell.emit('application://process', { applicationId: 'dev.ev', processId: 'p', kind: 'exit', data: null, code: 3, message: null });
    await settle();
    expect(env.hostEvents).toEqual([
      ['tray', { type: 'tray-event', itemId: 'i1' }],
      ['process', { type: 'process-event', processId: 'p', kind: 'exit', data: null, code: 3, message: null }],
    ]);
  });
});

describe('window views', () => {
  it('passes a window view message to the worker and delivers answers strictly in order, past a failed one', async () => {
    type Context = { views: { handle(m: string, h: (p: unknown) => unknown): unknown; emit(e: string, p: unknown): void } };
    let context: Context | undefined;
    const env = setup({
      'dev.win': {
        activate: (c: Context) => {
          context = c;
          c.views.handle('get', (payload) => payload);
        },
      },
    });
    const delivered: unknown[] = [];
    let first = true;
    env.shell.answers.set('application_window_view_deliver', (args) => {
      if (first) {
        first = false;
        return Promise.reject('window is gone');
      }
      delivered.push((args as { message: unknown }).message);
      return null;
    });
    await env.runtime.activate(application('dev.win'));
    await settle();
    const view = (message: unknown) =>
      env.shell.emit('application://window-view', { applicationId: 'dev.win', windowId: 'application-1', viewId: 'v', state: {}, message });
    view({ type: 'ready' });
    view({ type: 'request', requestId: 'a', method: 'get', payload: 1 });
    view({ type: 'request', requestId: 'b', method: 'get', payload: 2 });
    await settle();
    context?.views.emit('hello', 3);
    await settle();
    expect(delivered).toEqual([
      { type: 'response', requestId: 'b', result: 2 },
      { type: 'event', event: 'hello', payload: 3 },
    ]);
    expect(env.shell.called('application_window_view_deliver')[0]).toMatchObject({ applicationId: 'dev.win', windowId: 'application-1' });
    env.shell.emit('application://window-closed', { applicationId: 'dev.win', windowId: 'application-1' });
    context?.views.emit('after', 4);
    await settle();
    expect(delivered).toHaveLength(2);
    expect(env.workers[0].received.at(-1)).toEqual({ type: 'window-closed', windowId: 'application-1' });
  });
});

describe('hostile applications', () => {
  it('refuses host requests beyond the in-flight bound and keeps serving other applications', async () => {
    const env = setup({ 'dev.flood': { activate: () => {} }, 'dev.calm': { activate: () => {} } });
    env.shell.answers.set('application_fs_exists', () => new Promise(() => {}));
    env.shell.answers.set('application_os_platform', () => 'windows');
    await env.runtime.activate(application('dev.flood'));
    await env.runtime.activate(application('dev.calm'));
    const [flood, calm] = env.workers;
    for (let i = 0; i < 10_000; i++) {
      flood.fromInside({ type: 'host-request', requestId: `r${i}`, method: 'fs.exists', payload: { path: 'x' } });
    }
    calm.fromInside({ type: 'host-request', requestId: 'c1', method: 'os.getPlatform' });
    await settle();
    const refused = flood.received.filter((message) => message.type === 'host-response');
    expect(env.shell.called('application_fs_exists')).toHaveLength(256);
    expect(refused).toHaveLength(10_000 - 256);
    expect(refused[0]).toMatchObject({ error: 'too many host requests in progress (at most 256)' });
    expect(calm.received.at(-1)).toEqual({ type: 'host-response', requestId: 'c1', result: 'windows' });
  });

  it('keeps markup in titles, tabs and log lines as plain text values', async () => {
    const markup = '<img src=x onerror="alert(1)">';
    const env = setup({ 'dev.mark': { activate: () => {} } });
    await env.runtime.activate(application('dev.mark'));
    const [worker] = env.workers;
    worker.fromInside({ type: 'log', level: 'info', message: markup });
    worker.fromInside({ type: 'view-title', viewId: 'v', title: markup });
    worker.fromInside({ type: 'tab-open', tab: { id: 't', title: markup, entry: 'x.html', viewId: 'v' } });
    await settle();
    expect(env.lines.at(-1)?.text).toBe(`[application:dev.mark] ${markup}`);
    expect(env.titles).toEqual([`v=${markup}`]);
    expect(env.tabs[0].tab).toMatchObject({ title: markup });
  });

  it('opens only tabs with a text id, and shows any other title as text', async () => {
    const env = setup({ 'dev.odd': { activate: () => {} } });
    await env.runtime.activate(application('dev.odd'));
    const [worker] = env.workers;
    for (const tab of [null, 'tab', { title: 'no id' }, { id: 7 }, { id: 't1', title: { toString: null } }, { id: 't2', title: 'ok', entry: 5, state: [1] }]) {
      worker.fromInside({ type: 'tab-open', tab });
    }
    worker.fromInside({ type: 'tab-open', tab: { id: 'term', title: 'T', kind: 'terminal', terminal: { command: 3, args: ['a', 1] } } });
    await settle();
    expect(env.tabs.map(({ tab }) => tab)).toEqual([
      { id: 't1', title: 't1', kind: 'view', entry: undefined, viewId: undefined, state: undefined },
      { id: 't2', title: 'ok', kind: 'view', entry: undefined, viewId: undefined, state: undefined },
      { id: 'term', title: 'T', kind: 'terminal', terminal: { command: '', args: ['a'] } },
    ]);
  });

  it('ignores messages it does not know and answers nothing for responses that match no question', async () => {
    const env = setup({ 'dev.odd': { activate: () => {} } });
    await env.runtime.activate(application('dev.odd'));
    const [worker] = env.workers;
    worker.fromInside(null);
    worker.fromInside({ type: 'no-such-type' });
    worker.fromInside({ type: 'tab-before-close-response', requestId: 'nobody', allowed: true });
    await settle();
    expect(worker.terminated).toBe(false);
    expect(env.lines).toHaveLength(1);
  });
});

describe('view origins', () => {
  it.each([
    ['quovanta-ui://dev.one/views/a.html?x#y', 'quovanta-ui://dev.one'],
    ['QUOVANTA-UI://dev.one/a.html', 'quovanta-ui://dev.one'],
    ['asset://localhost/%2Ftmp%2Fa.html', 'asset://localhost'],
    ['https://Example.org:443/a', 'https://example.org'],
    ['http://127.0.0.1:8080/x', 'http://127.0.0.1:8080'],
    ['about:blank', 'null'],
    ['javascript:alert(1)', 'null'],
  ])('%s has the origin %s', async (address, origin) => {
    const { originOf } = await import('./protocol');
    expect(originOf(address)).toBe(origin);
  });
});
