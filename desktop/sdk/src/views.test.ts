// A view's side: the theme applied to the page, the connection over a
// message port (its requests, events, closing), the connection through the
// shell's bridge in an application window, and the icons.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { create, set } from './icons.js';
import { applyTheme } from './theme.js';
import { connectView, viewApiOnPort } from './view-api.js';

const root = () => document.documentElement;

afterEach(() => {
  root().removeAttribute('data-theme');
  root().removeAttribute('style');
  delete (window as unknown as Record<string, unknown>).quovanta;
  vi.useRealTimers();
});

describe('applyTheme', () => {
  it('sets the mode and the custom properties, and keeps earlier ones the new theme lacks', () => {
    applyTheme({ mode: 'dark', variables: { '--quovanta-accent': '#123456', '--quovanta-muted': '#777', color: 'red', '--n': 5 } });
    applyTheme({ mode: 'light', variables: { '--quovanta-accent': '#abcdef' } });
    expect(root().getAttribute('data-theme')).toBe('light');
    expect(root().style.colorScheme).toBe('light');
    expect(root().style.getPropertyValue('--quovanta-accent')).toBe('#abcdef');
    expect(root().style.getPropertyValue('--quovanta-muted')).toBe('#777');
    expect(root().style.getPropertyValue('color')).toBe('');
    expect(root().style.getPropertyValue('--n')).toBe('');
  });

  it.each([{ mode: 'Dark', variables: { '--a': 'x' } }, { variables: { '--a': 'x' } }, null])(
    'changes nothing for %j',
    (theme) => {
      applyTheme(theme);
      expect(root().hasAttribute('data-theme')).toBe(false);
      expect(root().style.getPropertyValue('--a')).toBe('');
    },
  );
});

// The host's end of a view port: what the view posts, and a way to answer.
function hostEnd() {
  const channel = new MessageChannel();
  const received: Array<Record<string, unknown>> = [];
  let notify: () => void = () => {};
  channel.port1.onmessage = (event) => {
    received.push(event.data);
    notify();
  };
  const next = (count: number) =>
    new Promise<void>((resolve) => {
      notify = () => received.length >= count && resolve();
      notify();
    });
  return { port: channel.port2, host: channel.port1, received, next };
}

describe('the view API on a port', () => {
  it('says ready, then carries requests and their answers, ignoring unknown ids', async () => {
    const { port, host, received, next } = hostEnd();
    const api = viewApiOnPort(port, { seed: 1 });
    expect(api.state).toEqual({ seed: 1 });
    expect(Object.isFrozen(api.state)).toBe(true);
    const good = api.request('sum', { a: 1 }, { ignored: true });
    const bad = api.request('fail');
    await next(3);
    expect(received[0]).toEqual({ type: 'ready' });
    const [first, second] = received.slice(1);
    expect(first).toMatchObject({ type: 'request', method: 'sum', payload: { a: 1 } });
    expect(String(first.requestId)).toMatch(/^[0-9a-f-]{36}$/);
    host.postMessage({ type: 'response', requestId: 'unknown', result: 0 });
    host.postMessage({ type: 'response', requestId: first.requestId, result: 2, error: '' });
    host.postMessage({ type: 'response', requestId: second.requestId, error: 'no such method' });
    await expect(good).resolves.toBe(2);
    await expect(bad).rejects.toThrow('no such method');
  });

  it('passes events to listeners and themes to the page, and closes with "Application stopped"', async () => {
    const { port, host, next } = hostEnd();
    const api = viewApiOnPort(port, null);
    expect(api.state).toEqual({});
    const events: unknown[] = [];
    const off = api.on('tick', (payload) => events.push(payload));
    const waiting = api.request('slow');
    await next(2);
    host.postMessage({ type: 'event', event: 'tick', payload: 1 });
    host.postMessage({ type: 'theme', theme: { mode: 'light', variables: {} } });
    host.postMessage({ type: 'closed' });
    await expect(waiting).rejects.toThrow(new Error('Application stopped'));
    expect(events).toEqual([1]);
    expect(root().getAttribute('data-theme')).toBe('light');
    await expect(api.request('later')).rejects.toThrow(new Error('Application stopped'));
    off();
  });

  it('closes with the host reason and refuses later requests with it', async () => {
    const { port, host, next } = hostEnd();
    const api = viewApiOnPort(port, {});
    const waiting = api.request('x');
    await next(2);
    host.postMessage({ type: 'closed', error: 'window closed' });
    await expect(waiting).rejects.toThrow('window closed');
    await expect(api.request('y')).rejects.toThrow('window closed');
  });
});

describe('connecting from an application window', () => {
  function bridge(answers: Array<() => unknown>) {
    const calls: Array<[string, unknown]> = [];
    const invoke = vi.fn(async (command: string, args?: unknown) => {
      calls.push([command, args]);
      if (command !== 'application_window_view_connect') {
        return null;
      }
      const next = answers.shift() ?? (() => Promise.reject('window view is not ready'));
      return next();
    });
    (window as unknown as Record<string, unknown>).quovanta = { invoke };
    return { calls, invoke };
  }

  it('retries while the view is not ready and relays its messages through the shell', async () => {
    const notReady = () => Promise.reject('window view is not ready');
    const { calls } = bridge([
      notReady,
      notReady,
      () => ({ applicationId: 'app', viewId: 'main', state: { n: 1 }, theme: { mode: 'dark', variables: {} } }),
    ]);
    const api = await connectView('app', 'main');
    expect(api.state).toEqual({ n: 1 });
    expect(root().getAttribute('data-theme')).toBe('dark');
    await vi.waitFor(() => expect(calls.length).toBe(4));
    expect(calls[3]).toEqual(['application_window_view_message', { message: { type: 'ready' } }]);
    const receive = (window as unknown as { __quovantaWindowViewReceive: (m: unknown) => void }).__quovantaWindowViewReceive;
    const pending = api.request('m');
    await vi.waitFor(() => expect(calls.length).toBe(5));
    const { requestId } = (calls[4][1] as { message: { requestId: string } }).message;
    receive({ type: 'response', requestId, result: 'done' });
    await expect(pending).resolves.toBe('done');
  });

  it('gives up after 80 calls that find the view not ready', async () => {
    vi.useFakeTimers();
    const { invoke } = bridge([]);
    const connecting = connectView('app', 'main');
    const settled = expect(connecting).rejects.toBe('window view is not ready');
    await vi.runAllTimersAsync();
    await settled;
    expect(invoke).toHaveBeenCalledTimes(80);
  });

  it.each([
    [{ applicationId: 'other', viewId: 'main' }, 'Application window identity mismatch'],
    [{ applicationId: 'app', viewId: 'side' }, 'Application window identity mismatch'],
  ])('refuses an answer for another window: %j', async (answer, message) => {
    bridge([() => answer]);
    await expect(connectView('app', 'main')).rejects.toThrow(new Error(message));
  });

  it('closes the view when the shell refuses a relayed message', async () => {
    const { invoke } = bridge([() => ({ applicationId: 'app', viewId: 'main', state: null })]);
    invoke.mockImplementation(async (command: string) => {
      if (command === 'application_window_view_connect') return { applicationId: 'app', viewId: 'main', state: null };
      throw 'the window has gone';
    });
    const api = await connectView('app', 'main');
    await vi.waitFor(() => expect(api.request('x')).rejects.toThrow('the window has gone'));
  });
});

describe('connecting a view embedded in the main window', () => {
  const connectMessage = (data: Record<string, unknown>, port?: MessagePort, source: unknown = window.parent) =>
    window.dispatchEvent(
      new MessageEvent('message', { data: { type: 'quovanta.view.connect', ...data }, source: source as Window, ports: port ? [port] : [] }),
    );

  it('takes the first connect message for its own application and view that carries a port', async () => {
    const connecting = connectView('app', 'list');
    const stray = new MessageChannel();
    connectMessage({ applicationId: 'app', viewId: 'other' }, stray.port2);
    connectMessage({ applicationId: 'app', viewId: 'list' });
    const { port, host, received, next } = hostEnd();
    connectMessage({ applicationId: 'app', viewId: 'list', state: { page: 2 }, theme: { mode: 'light', variables: {} } }, port);
    const api = await connecting;
    expect(api.state).toEqual({ page: 2 });
    await next(1);
    expect(received).toEqual([{ type: 'ready' }]);
    host.close();
    stray.port1.close();
  });

  it('follows the theme of any connect message and of its port, even without connecting', async () => {
    const channel = new MessageChannel();
    connectMessage({ applicationId: 'x', viewId: 'y', theme: { mode: 'dark', variables: { '--quovanta-accent': '#010203' } } }, channel.port2);
    expect(root().getAttribute('data-theme')).toBe('dark');
    channel.port1.postMessage({ type: 'theme', theme: { mode: 'light', variables: { '--quovanta-accent': '#040506' } } });
    await vi.waitFor(() => expect(root().style.getPropertyValue('--quovanta-accent')).toBe('#040506'));
    // A message from anywhere but the parent window is not the shell's.
    connectMessage({ theme: { mode: 'dark', variables: {} } }, undefined, null);
    expect(root().getAttribute('data-theme')).toBe('light');
    channel.port1.close();
  });
});

describe('icons', () => {
  it('creates Codicon spans and replaces an element children with one', () => {
    const icon = create('check-all');
    expect([icon.tagName, icon.className, icon.getAttribute('aria-hidden')]).toEqual(['SPAN', 'codicon codicon-check-all', 'true']);
    const holder = document.createElement('div');
    holder.append('text', document.createElement('b'));
    set(holder, 'x');
    expect(holder.innerHTML).toBe('<span class="codicon codicon-x" aria-hidden="true"></span>');
  });

  it.each(['', 'Check', 'a_b', 'a b', 5])('refuses the name %j', (name) => {
    expect(() => create(name)).toThrow(new TypeError('icons require a valid Codicon name'));
  });

  it('refuses a target that is not an element', () => {
    expect(() => set({}, 'x')).toThrow(new TypeError('icons.set requires an Element'));
  });
});
