// The Settings tab on a fake shell: reading and saving the start-up
// settings, the extension list with its search, and uninstalling.
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, it } from 'vitest';
import { FakeShell, settle } from './runtime/fakeHost';
import type { ConfirmRequest } from './runtime/protocol';
import { SettingsPage } from './SettingsPage';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const unmounts: Array<() => void> = [];
afterEach(() => unmounts.splice(0).forEach((unmount) => unmount()));

function mount(shell: FakeShell, confirm: (request: ConfirmRequest) => Promise<boolean> = () => Promise.resolve(true)) {
  const host = document.createElement('div');
  document.body.append(host);
  const root = createRoot(host);
  const closed: number[] = [];
  const asked: ConfirmRequest[] = [];
  act(() =>
    root.render(
      <SettingsPage
        bridge={shell}
        mode="dark"
        onClose={() => closed.push(1)}
        confirm={(_id, request) => (asked.push(request), confirm(request))}
      />,
    ),
  );
  unmounts.push(() => {
    act(() => root.unmount());
    host.remove();
  });
  return { host, closed, asked };
}

const text = (host: HTMLElement) => host.textContent ?? '';
const button = (host: HTMLElement, label: string) =>
  [...host.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === label || b.getAttribute('aria-label') === label)!;

describe('settings page', () => {
  it('shows a failed read, offers no start in the tray, keeps the other switch off and can still save; closes only after the save succeeded', async () => {
    const shell = new FakeShell();
    shell.answers.set('settings_get', () => {
      throw 'could not read settings: permission denied';
    });
    let saveFails = true;
    shell.answers.set('settings_save', (args) => {
      if (saveFails) {
        throw 'could not write settings: disk full';
      }
      return { ...(args as { request: object }).request, applicationVersion: '1.1.24', lastSaved: 0 };
    });
    const { host, closed } = mount(shell);
    await act(() => settle());
    expect(host.querySelector('[role="alert"]')?.textContent).toBe('could not read settings: permission denied');
    expect([...host.querySelectorAll<HTMLInputElement>('[role="switch"]')].map((s) => s.checked)).toEqual([false]);
    expect(text(host)).toContain('—');
    expect(text(host)).toContain('Not available');
    act(() => host.querySelectorAll<HTMLInputElement>('[role="switch"]')[0].click());
    await act(async () => {
      button(host, 'Save').click();
      await settle();
    });
    expect(host.querySelector('[role="alert"]')?.textContent).toBe('could not write settings: disk full');
    expect(closed).toEqual([]);
    saveFails = false;
    await act(async () => {
      button(host, 'Save').click();
      await settle();
    });
    expect(shell.called('settings_save').at(-1)).toEqual({ request: { autostart: true, minimized: false } });
    expect(closed).toEqual([1]);
  });

  it('shows the switches only once read, the start in the tray only with a tray host, each named by its label and described by its note', async () => {
    const name = (input: HTMLInputElement, attribute: string) =>
      document.getElementById(input.getAttribute(attribute) ?? '')?.textContent;
    for (const [trayAvailable, labels] of [
      [true, ['Start only in tray', 'Start with OS']],
      [false, ['Start with OS']],
      [undefined, ['Start with OS']],
    ] as const) {
      const shell = new FakeShell();
      let answer: (value: object) => void = () => {};
      shell.answers.set('settings_get', () => new Promise<object>((resolve) => (answer = resolve)));
      const { host } = mount(shell);
      await act(() => settle());
      expect(host.querySelectorAll('[role="switch"]').length).toBe(0);
      await act(async () => {
        answer({ autostart: true, minimized: true, applicationVersion: '1.1.24', trayAvailable });
        await settle();
      });
      const switches = [...host.querySelectorAll<HTMLInputElement>('[role="switch"]')];
      expect(switches.map((s) => name(s, 'aria-labelledby'))).toEqual(labels);
      expect(switches.every((s) => s.checked)).toBe(true);
      expect(switches.map((s) => name(s, 'aria-describedby'))).toEqual(
        labels.map((label) => (label === 'Start with OS' ? 'Launch Quovanta after you sign in.' : 'Keep the main window hidden when Quovanta starts.')),
      );
    }
  });

  it('filters extensions by trimmed, lower-cased name or id, and uninstalls only after confirmation', async () => {
    const shell = new FakeShell();
    shell.answers.set('settings_get', () => ({ autostart: true, minimized: false, applicationVersion: '1.1.24' }));
    let installed = [
      { id: 'dev.my.tools', name: 'Toolbox', version: '1.0.0', folder: '/apps/tools' },
      { id: 'dev.other', name: 'Other <i>app</i>', folder: '/apps/other' },
    ];
    shell.answers.set('application_manager_list', () => installed);
    shell.answers.set('application_manager_remove', (args) => {
      installed = installed.filter((entry) => entry.folder !== (args as { folder: string }).folder);
      return null;
    });
    let answer = false;
    const { host, asked } = mount(shell, () => Promise.resolve(answer));
    await act(() => settle());
    expect(text(host)).toContain('dev.my.tools · 1.0.0');
    expect(host.querySelector('i')).toBeNull();
    const search = host.querySelector<HTMLInputElement>('input[type="search"]')!;
    const type = (value: string) =>
      act(() => {
        const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
        setter.call(search, value);
        search.dispatchEvent(new Event('input', { bubbles: true }));
      });
    type('  MY.TOOLS ');
    expect([...host.querySelectorAll('.extension-name')].map((n) => n.textContent)).toEqual(['Toolbox']);
    type('nothing');
    expect(text(host)).toContain('No extensions match your search.');
    type('');
    await act(async () => {
      button(host, 'Uninstall Toolbox').click();
      await settle();
    });
    expect(asked[0]).toEqual({
      title: 'Uninstall extension',
      message: 'Uninstall Toolbox? Its open tabs, windows and managed processes will close. Saved extension data will be kept.',
      confirmLabel: 'Uninstall',
      cancelLabel: 'Cancel',
      danger: true,
    });
    expect(shell.called('application_manager_remove')).toEqual([]);
    expect(button(host, 'Uninstall Toolbox').disabled).toBe(false);
    answer = true;
    await act(async () => {
      button(host, 'Uninstall Toolbox').click();
      await settle();
    });
    expect(shell.called('application_manager_remove')).toEqual([{ folder: '/apps/tools' }]);
    expect([...host.querySelectorAll('.extension-name')].map((n) => n.textContent)).toEqual(['Other <i>app</i>']);
  });
});
