// The app bar's window controls and the window's focus as the page meets
// the shell's window: clicks reach the window's operations, the Maximize
// button follows the maximised state after each resize the shell reports,
// a window that cannot be resized disables it, a refused operation leaves
// the page as it was, and the root's focus attribute follows the shell.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ShellWindow, Unlisten, WindowSize } from '../shell/bridge';
import { AppBar } from './Panels';
import { useWindowFocus } from './theme';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

class FakeWindow implements ShellWindow {
  readonly label = 'main';
  maximized = false;
  resizable = true;
  focused = true;
  calls: string[] = [];
  refuse = new Set<string>();
  private resized = new Set<(size: WindowSize) => void>();
  private focus = new Set<(focused: boolean) => void>();

  private act<T>(name: string, value: () => T): Promise<T> {
    this.calls.push(name);
    return this.refuse.has(name) ? Promise.reject(`refused: ${name} is not granted`) : Promise.resolve(value());
  }
  minimize = () => this.act('minimize', () => undefined);
  toggleMaximize = () =>
    this.act('toggleMaximize', () => {
      this.maximized = !this.maximized;
      for (const callback of this.resized) callback({ width: 1920, height: 1080, maximized: this.maximized });
    });
  close = () => this.act('close', () => undefined);
  isMaximized = () => this.act('isMaximized', () => this.maximized);
  isResizable = () => this.act('isResizable', () => this.resizable);
  isFocused = () => this.act('isFocused', () => this.focused);
  title = () => this.act('title', () => 'Orders <b>report</b>');
  onResized = (callback: (size: WindowSize) => void): Promise<Unlisten> => {
    this.resized.add(callback);
    return Promise.resolve(() => void this.resized.delete(callback));
  };
  onFocusChanged = (callback: (focused: boolean) => void): Promise<Unlisten> => {
    this.focus.add(callback);
    return Promise.resolve(() => void this.focus.delete(callback));
  };
  setFocus(focused: boolean) {
    this.focused = focused;
    for (const callback of this.focus) callback(focused);
  }
  listeners() {
    return this.resized.size + this.focus.size;
  }
}

let root: Root | undefined;
let host: HTMLElement | undefined;

async function mount(shellWindow: FakeWindow, element: React.ReactElement) {
  (window as unknown as { quovanta: unknown }).quovanta = {
    invoke: () => Promise.resolve(null),
    listen: () => () => {},
    window: shellWindow,
    webview: { label: shellWindow.label },
  };
  host = document.createElement('div');
  document.body.append(host);
  await act(async () => {
    root = createRoot(host!);
    root.render(element);
  });
}

const button = (label: string) => host!.querySelector<HTMLButtonElement>(`[aria-label="${label}"]`);

afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  delete (window as unknown as { quovanta?: unknown }).quovanta;
});

describe('window controls', () => {
  it('minimise, maximise and restore, and close reach the window; the button follows its state', async () => {
    const shellWindow = new FakeWindow();
    await mount(shellWindow, <AppBar />);
    expect(button('Maximize window')?.title).toBe('Maximize');
    await act(async () => button('Maximize window')!.click());
    expect(button('Restore window')?.title).toBe('Restore');
    await act(async () => button('Restore window')!.click());
    expect(button('Maximize window')).not.toBeNull();
    await act(async () => button('Minimize window')!.click());
    await act(async () => button('Close window')!.click());
    expect(shellWindow.calls.filter((call) => !call.startsWith('is'))).toEqual(['toggleMaximize', 'toggleMaximize', 'minimize', 'close']);
  });

  it('disables Maximize for a window that cannot be resized', async () => {
    const shellWindow = new FakeWindow();
    shellWindow.resizable = false;
    await mount(shellWindow, <AppBar />);
    expect(button('Maximize window')?.disabled).toBe(true);
  });

  it('keeps the page as it was when the shell refuses, and says so on the console only', async () => {
    const shellWindow = new FakeWindow();
    shellWindow.refuse.add('toggleMaximize');
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    await mount(shellWindow, <AppBar />);
    await act(async () => button('Maximize window')!.click());
    expect(button('Maximize window')).not.toBeNull();
    expect(errors).toHaveBeenCalledWith('Window action failed', 'refused: toggleMaximize is not granted');
    errors.mockRestore();
  });

  it('mirrors the focus of the window on the root, and stops listening when it goes', async () => {
    const shellWindow = new FakeWindow();
    function Focus() {
      useWindowFocus();
      return null;
    }
    await mount(shellWindow, <Focus />);
    expect(document.documentElement.dataset.windowFocused).toBe('true');
    await act(async () => shellWindow.setFocus(false));
    expect(document.documentElement.dataset.windowFocused).toBe('false');
    await act(async () => shellWindow.setFocus(true));
    expect(document.documentElement.dataset.windowFocused).toBe('true');
    act(() => root!.unmount());
    root = undefined;
    expect(shellWindow.listeners()).toBe(0);
  });
});
