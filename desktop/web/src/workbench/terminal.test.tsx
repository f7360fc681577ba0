// The terminal tab against a fake shell and a stand-in emulator: what it
// asks of the terminal service, and what it shows.
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { describe, expect, it, vi } from 'vitest';
import { FakeShell, settle } from './runtime/fakeHost';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const emulators: FakeTerminal[] = [];

class FakeTerminal {
  cols = 80;
  rows = 24;
  written: string[] = [];
  disposed = false;
  options: Record<string, unknown>;
  private input: ((text: string) => void) | undefined;
  buffer = { onBufferChange: () => ({ dispose() {} }) };
  constructor(options: Record<string, unknown>) {
    this.options = options;
    emulators.push(this);
  }
  loadAddon() {}
  open() {}
  focus() {}
  write(data: string | Uint8Array) {
    this.written.push(typeof data === 'string' ? data : new TextDecoder().decode(data));
  }
  onData(handler: (text: string) => void) {
    this.input = handler;
    return { dispose: () => (this.input = undefined) };
  }
  type(text: string) {
    this.input?.(text);
  }
  dispose() {
    this.disposed = true;
  }
}

vi.mock('@xterm/xterm', () => ({ Terminal: FakeTerminal }));
vi.mock('@xterm/addon-fit', () => ({ FitAddon: class { fit() {} } }));

const { TerminalTab } = await import('./TerminalTab');

function mount(shell: FakeShell) {
  const host = document.createElement('div');
  document.body.append(host);
  const root = createRoot(host);
  act(() => root.render(<TerminalTab bridge={shell} applicationId="dev.term" command="bash" args={['-l']} active />));
  return () => act(() => root.unmount());
}

const event = (shell: FakeShell, body: Record<string, unknown>) => {
  const key = (shell.called('application_terminal_start')[0] as { request: { terminalKey: string } }).request.terminalKey;
  shell.emit('application://terminal', { applicationId: 'dev.term', terminalKey: key, ...body });
};

describe('terminal tab', () => {
  it('starts its command, drops typing before the start, writes input in order and shows the exit', async () => {
    const shell = new FakeShell();
    let started: (value: unknown) => void = () => {};
    shell.answers.set('application_terminal_start', () => new Promise((resolve) => (started = resolve)));
    const unmount = mount(shell);
    await act(() => settle());
    const terminal = emulators.at(-1)!;
    terminal.type('early');
    expect(shell.called('application_terminal_start')).toEqual([
      { applicationId: 'dev.term', request: expect.objectContaining({ command: 'bash', args: ['-l'], cols: 80, rows: 24 }) },
    ]);
    await act(async () => {
      started({ id: 't-1' });
      await settle();
    });
    terminal.type('ls\r');
    terminal.type('é');
    await act(() => settle());
    expect(shell.called('application_terminal_write')).toEqual([
      { applicationId: 'dev.term', terminalId: 't-1', data: [108, 115, 13] },
      { applicationId: 'dev.term', terminalId: 't-1', data: [0xc3, 0xa9] },
    ]);
    event(shell, { kind: 'data', data: [104, 105] });
    shell.emit('application://terminal', { applicationId: 'dev.term', terminalKey: 'another', kind: 'data', data: [120] });
    event(shell, { kind: 'exit', code: 3 });
    expect(terminal.written).toEqual(['hi', '\r\n[process exited with code 3]']);
    unmount();
    expect(shell.called('application_terminal_stop')).toEqual([]);
    expect(terminal.disposed).toBe(true);
  });

  it('stops a process whose start answers after the tab has gone', async () => {
    const shell = new FakeShell();
    let started: (value: unknown) => void = () => {};
    shell.answers.set('application_terminal_start', () => new Promise((resolve) => (started = resolve)));
    const unmount = mount(shell);
    await act(() => settle());
    unmount();
    started({ id: 't-late' });
    await settle();
    expect(shell.called('application_terminal_stop')).toEqual([{ applicationId: 'dev.term', terminalId: 't-late' }]);
  });

  it('shows a failed start as a terminal error line', async () => {
    const shell = new FakeShell();
    shell.answers.set('application_terminal_start', () => {
      throw 'application dev.term does not have permission terminal:open';
    });
    const unmount = mount(shell);
    await act(() => settle());
    expect(emulators.at(-1)!.written).toEqual(['\r\n[terminal error] application dev.term does not have permission terminal:open']);
    unmount();
  });
});
