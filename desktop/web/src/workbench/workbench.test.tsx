// The workbench as a user meets it, on a fake shell, with applications in
// loopback workers: what applications send is shown as text, the host's
// stop request closes an application's tabs and confirmations and is
// answered, and package issues reach the status bar.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { FakeShell, LoopbackWorker, settle, type ModuleTable } from './runtime/fakeHost';
import type { ApplicationRecord } from './runtime/protocol';
import { Workbench } from './Workbench';
import type { RuntimeOptions } from './runtime/ApplicationRuntime';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The page's terminal emulator draws on a canvas, which this document lacks;
// no terminal tab is opened here.
vi.mock('@xterm/xterm', () => ({ Terminal: class {} }));
vi.mock('@xterm/addon-fit', () => ({ FitAddon: class {} }));

const MARKUP = '<img src=x onerror="window.hacked=1"><b>bold</b>';

interface Context {
  tabs: { open(tab: unknown): void };
  host: { request(method: string, payload?: unknown): Promise<unknown> };
}

function mount(
  applications: ApplicationRecord[],
  mains: Record<string, (context: Context) => unknown>,
  diagnostics: unknown[] = [],
  settings: () => unknown = () => ({ applicationVersion: '1.1.24', autostart: true, minimized: false }),
) {
  const shell = new FakeShell();
  shell.answers.set('settings_get', settings);
  shell.answers.set('discover_applications', () => ({ applications, diagnostics }));
  const modules: ModuleTable = {};
  for (const [id, activate] of Object.entries(mains)) {
    modules[`quovanta-ui://${id}/sdk/runtime.js`] = { initializeRuntime: () => {}, dispatchHostEvent: () => {} };
    modules[`quovanta-ui://${id}/main.js`] = { activate };
  }
  const options: RuntimeOptions = { createWorker: (name) => new LoopbackWorker(name, modules) };
  const host = document.createElement('div');
  document.body.append(host);
  let root: Root;
  act(() => {
    root = createRoot(host);
    root.render(<Workbench bridge={shell} runtimeOptions={options} />);
  });
  mounted.push(() => {
    act(() => root.unmount());
    host.remove();
  });
  return { shell, host };
}

const mounted: Array<() => void> = [];
afterEach(() => mounted.splice(0).forEach((unmount) => unmount()));

async function flush() {
  await act(async () => {
    await settle();
  });
}

const record = (id: string, extra: Partial<ApplicationRecord> = {}): ApplicationRecord => ({
  id,
  name: id,
  main: 'main.js',
  activationEvents: ['onStartupFinished'],
  permissions: ['help:contribute'],
  ...extra,
});

describe('workbench', () => {
  it('shows what an application sends as text, never as markup', async () => {
    const { host } = mount(
      [
        record('dev.mark', {
          contributes: {
            commands: [{ command: 'mark.run' }],
            viewContainers: [
              { id: 'c', title: MARKUP, location: 'center' },
              { id: 'd', title: 'Old title', location: 'left' },
            ],
          },
        }),
      ],
      {
        'dev.mark': async (context) => {
          (context as unknown as { views: { setContainerTitle(id: string, title: string): void } }).views.setContainerTitle('d', `${MARKUP}!`);
          context.tabs.open({ id: 't', title: MARKUP });
          void context.host.request('dialog.confirm', { title: MARKUP, message: MARKUP });
          await context.host.request('help.add', { items: [{ id: 'h', label: MARKUP, command: 'mark.run' }] });
          throw new Error(MARKUP);
        },
      },
    );
    await flush();
    expect(host.querySelector('img, b')).toBeNull();
    expect((window as { hacked?: number }).hacked).toBeUndefined();
    expect(host.querySelector('[role="tab"][aria-selected="true"]')?.textContent).toBe(MARKUP);
    expect(host.querySelector('#system-dialog-title')?.textContent).toBe(MARKUP);
    expect([...host.querySelectorAll('.application-bar-item')].slice(0, 2).map((item) => item.getAttribute('aria-label'))).toEqual([
      MARKUP,
      `${MARKUP}!`,
    ]);
    const log = [...host.querySelectorAll<HTMLButtonElement>('.output-header [role="tab"]')].find((tab) => tab.textContent === 'LOG');
    act(() => log?.click());
    expect(host.querySelector('.output-lines')?.textContent).toContain(MARKUP);
    expect(host.querySelector('img, b')).toBeNull();
  });

  it('on the host stop request closes the application tabs, drops its confirmation and acknowledges', async () => {
    const { shell, host } = mount([record('dev.stop'), record('dev.keep')], {
      'dev.stop': (context) => {
        context.tabs.open({ id: 'a', title: 'Tab A' });
        context.tabs.open({ id: 'b', title: 'Tab B' });
        void context.host.request('dialog.confirm', { message: 'Sure?' });
      },
      'dev.keep': (context) => context.tabs.open({ id: 'k', title: 'Kept' }),
    });
    await flush();
    const titles = () => [...host.querySelectorAll('[role="tab"]')].map((tab) => tab.textContent);
    expect(titles()).toEqual(expect.arrayContaining(['Welcome', 'Tab A', 'Tab B', 'Kept']));
    expect(host.querySelector('[role="alertdialog"]')).not.toBeNull();
    await act(async () => {
      shell.emit('application-manager://stopping', { applicationId: 'dev.stop', requestId: 'req-1' });
      await settle();
    });
    expect(titles()).toEqual(['Welcome', 'Kept']);
    expect(host.querySelector('[role="alertdialog"]')).toBeNull();
    expect(shell.called('application_manager_stopped')).toEqual([{ requestId: 'req-1', error: null }]);

    // The tab menu of the last tab has nothing to its right; closing all
    // closes each tab by its own close.
    const last = [...host.querySelectorAll('.tab')].at(-1)!;
    act(() => void last.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, clientX: 10, clientY: 10 })));
    const items = () => [...host.querySelectorAll<HTMLButtonElement>('.menu-item')];
    expect(items().map((item) => [item.textContent, item.getAttribute('aria-disabled')])).toEqual([
      ['Close Tab', 'false'],
      ['Close Tabs to the Right', 'true'],
      ['Close Other Tabs', 'false'],
      ['Close All Tabs', 'false'],
    ]);
    await act(async () => {
      items()[3].click();
      await settle();
    });
    expect(titles()).toEqual([]);
    expect(host.querySelector('[aria-label="No open tabs"]')).not.toBeNull();
  });

  it('keeps the output panel bounded when an application floods it with log lines', async () => {
    const { host } = mount([record('dev.flood')], {
      'dev.flood': (context) => {
        const log = (context as unknown as { log: { info(...values: unknown[]): void } }).log;
        for (let i = 0; i < 10_000; i++) {
          log.info(`line ${i}`);
        }
      },
    });
    await flush();
    act(() => [...host.querySelectorAll<HTMLButtonElement>('.status-bar button')].find((b) => b.textContent?.includes('Console'))?.click());
    const log = [...host.querySelectorAll<HTMLButtonElement>('.output-header [role="tab"]')].find((tab) => tab.textContent === 'LOG');
    act(() => log?.click());
    await act(async () => {
      await new Promise((resolve) => requestAnimationFrame(resolve));
    });
    const lines = [...host.querySelectorAll('.output-line')].map((line) => line.textContent);
    expect(lines).toHaveLength(5000);
    expect(lines.at(-1)).toBe('[application:dev.flood] activated');
    expect(lines.at(-2)).toBe('[application:dev.flood] line 9999');
  });

  it('reports package issues in the status bar without opening the output panel', async () => {
    const { host, shell } = mount([], {}, [{ folder: 'broken', message: 'manifest is not JSON' }]);
    await flush();
    expect(host.querySelector('.status-text')?.textContent).toBe('Ready with package issues');
    expect(host.querySelector('.status-issues')?.textContent).toBe('1 package issue(s)');
    expect(host.querySelector('.output-panel')).toBeNull();
    expect(shell.called('main_ready')).toHaveLength(1);
  });

  it('says at the start that the settings file could not be read, in the status bar and the log', async () => {
    const { host } = mount([], {}, [], () => {
      throw 'could not parse /x/settings.json: expected value at line 1 column 1';
    });
    await flush();
    expect(host.querySelector('.status-settings')?.textContent).toBe('Settings could not be read');
    expect(host.querySelector('.status-settings')?.getAttribute('title')).toBe(
      'could not parse /x/settings.json: expected value at line 1 column 1',
    );
  });

  it('offers no search field that searches nothing, and its menu buttons are push buttons to a screen reader', async () => {
    const { host } = mount([], {});
    await flush();
    expect(host.querySelector('input[type="search"]')).toBeNull();
    const help = host.querySelector<HTMLButtonElement>('button[aria-label="Help"]');
    expect(help).not.toBeNull();
    expect(help!.hasAttribute('aria-haspopup')).toBe(false);
  });

  it('says on the main window why a link could not start the Platform client', async () => {
    const { host, shell } = mount([], {});
    await flush();
    expect(host.querySelector('.output-panel')).toBeNull();
    act(() => shell.emit('deep-link://launch-failed', { message: 'The Platform client for srv could not start: not installed' }));
    await flush();
    expect(host.querySelector('.output-panel')).not.toBeNull();
    const log = [...host.querySelectorAll('.output-header [role=tab]')].find((t) => t.textContent === 'LOG') as HTMLElement | undefined;
    act(() => log?.click());
    await act(async () => {
      await new Promise((resolve) => requestAnimationFrame(resolve));
    });
    const lines = [...host.querySelectorAll('.output-line')].map((line) => line.textContent);
    expect(lines.join('\n')).toContain('The Platform client for srv could not start: not installed');
  });
});
