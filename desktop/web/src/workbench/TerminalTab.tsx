// A terminal tab: the tab owns one process in the desktop's terminal
// service, started when the tab is first shown and stopped when it goes,
// and shows it with xterm.js. Its data never passes through the
// application's worker.
import { FitAddon } from '@xterm/addon-fit';
import { Terminal, type ITheme } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import { useEffect, useRef, useState } from 'react';
import { errorText, type ShellBridge } from '../shell/bridge';

const FONT_SIZES = [13, 14, 15, 16, 17, 18];

const ANSI_COLOURS: ITheme = {
  black: '#000000',
  red: '#cd3131',
  green: '#0dbc79',
  yellow: '#e5e510',
  blue: '#2472c8',
  magenta: '#bc3fbc',
  cyan: '#11a8cd',
  white: '#e5e5e5',
  brightBlack: '#666666',
  brightRed: '#f14c4c',
  brightGreen: '#23d18b',
  brightYellow: '#f5f543',
  brightBlue: '#3b8eea',
  brightMagenta: '#d670d6',
  brightCyan: '#29b8db',
  brightWhite: '#e5e5e5',
};

function palette(host: HTMLElement): ITheme {
  const style = getComputedStyle(host);
  const read = (name: string) => style.getPropertyValue(name).trim();
  return {
    ...ANSI_COLOURS,
    background: read('--surface-app'),
    foreground: read('--text'),
    cursor: read('--accent'),
    selectionBackground: read('--surface-selected'),
  };
}

interface TerminalEvent {
  applicationId: string;
  terminalKey: string;
  kind: 'data' | 'exit' | 'error';
  data?: number[];
  code?: number;
  message?: string;
}

export function TerminalTab(props: {
  bridge: ShellBridge | undefined;
  applicationId: string;
  command: string;
  args: string[];
  active: boolean;
}) {
  const { bridge, applicationId, command } = props;
  const argsKey = JSON.stringify(props.args);
  const host = useRef<HTMLDivElement>(null);
  const session = useRef<{ terminal: Terminal; fit: () => void } | null>(null);
  const [fontSize, setFontSize] = useState(13);
  const [alternate, setAlternate] = useState(false);

  useEffect(() => {
    const element = host.current;
    if (!element || !bridge) {
      return;
    }
    const args = JSON.parse(argsKey) as string[];
    const terminal = new Terminal({
      cursorBlink: true,
      fontFamily: "'Cascadia Mono', Consolas, monospace",
      fontSize: 13,
      lineHeight: 1.32,
      theme: palette(element),
    });
    const fitAddon = new FitAddon();
    terminal.loadAddon(fitAddon);
    terminal.open(element);
    const terminalKey = crypto.randomUUID();
    let terminalId: string | null = null;
    let disposed = false;
    let exited = false;
    let writes = Promise.resolve();
    const errorLine = (message: string) => {
      if (!disposed) {
        terminal.write(`\r\n[terminal error] ${message}`);
      }
    };
    const fit = () => {
      if (element.clientWidth === 0 || element.clientHeight === 0) {
        return;
      }
      fitAddon.fit();
      if (terminalId !== null) {
        bridge
          .invoke('application_terminal_resize', { applicationId, terminalId, cols: terminal.cols, rows: terminal.rows })
          .catch((error: unknown) => errorLine(errorText(error)));
      }
    };
    session.current = { terminal, fit };
    const buffer = terminal.buffer.onBufferChange((active) => setAlternate(active.type === 'alternate'));
    fit();
    const resize = typeof ResizeObserver === 'undefined' ? undefined : new ResizeObserver(() => fit());
    resize?.observe(element);
    const themeWatch = new MutationObserver(() => (terminal.options.theme = palette(element)));
    themeWatch.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
    const encoder = new TextEncoder();
    const input = terminal.onData((text) => {
      const id = terminalId;
      if (id === null) {
        return;
      }
      const data = Array.from(encoder.encode(text));
      writes = writes
        .then(() => bridge.invoke('application_terminal_write', { applicationId, terminalId: id, data }))
        .then(
          () => undefined,
          (error: unknown) => errorLine(errorText(error)),
        );
    });
    let unlisten: (() => void) | undefined;
    const start = async () => {
      try {
        const stop = await bridge.listen<TerminalEvent>('application://terminal', (event) => {
          if (event.applicationId !== applicationId || event.terminalKey !== terminalKey || disposed) {
            return;
          }
          if (event.kind === 'data') {
            terminal.write(Uint8Array.from(event.data ?? []));
          } else if (event.kind === 'exit') {
            exited = true;
            terminalId = null;
            terminal.write(`\r\n[process exited with code ${event.code ?? 0}]`);
          } else if (event.kind === 'error') {
            errorLine(event.message || 'terminal process failed');
          }
        });
        if (disposed) {
          stop();
          return;
        }
        unlisten = stop;
        const started = await bridge.invoke<{ id: string }>('application_terminal_start', {
          applicationId,
          request: { command, args, terminalKey, cols: terminal.cols, rows: terminal.rows },
        });
        if (disposed) {
          bridge.invoke('application_terminal_stop', { applicationId, terminalId: started.id }).catch(() => {});
          return;
        }
        if (exited) {
          return;
        }
        terminalId = started.id;
        fit();
        terminal.focus();
      } catch (error) {
        errorLine(errorText(error));
      }
    };
    void start();
    return () => {
      disposed = true;
      input.dispose();
      buffer.dispose();
      resize?.disconnect();
      themeWatch.disconnect();
      unlisten?.();
      if (terminalId !== null) {
        bridge.invoke('application_terminal_stop', { applicationId, terminalId }).catch(() => {});
      }
      session.current = null;
      terminal.dispose();
    };
  }, [bridge, applicationId, command, argsKey]);

  useEffect(() => {
    const current = session.current;
    if (!current) {
      return;
    }
    current.terminal.options.fontSize = fontSize;
    if (props.active) {
      const frame = requestAnimationFrame(() => current.fit());
      return () => cancelAnimationFrame(frame);
    }
  }, [fontSize, props.active]);

  return (
    <div className="terminal-tab">
      <select
        className="terminal-font-size"
        aria-label="Font size"
        value={fontSize}
        onChange={(event) => setFontSize(Number(event.currentTarget.value))}
      >
        {FONT_SIZES.map((size) => (
          <option key={size} value={size}>{`${size}px`}</option>
        ))}
      </select>
      <div
        ref={host}
        className={alternate ? 'terminal-host alternate' : 'terminal-host'}
        onMouseDown={() => session.current?.terminal.focus()}
      />
    </div>
  );
}
