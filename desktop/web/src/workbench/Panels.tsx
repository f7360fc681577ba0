// The frame around the workbench's tabs: the app bar with the window
// controls, the output panel with its channels, the status bar, the
// confirmation dialog, and the splitters that size the regions.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore, type KeyboardEvent, type PointerEvent } from 'react';
import { ProductMark, ShellIcon } from './icons';
import type { ChannelName, OutputChannels } from './output';
import type { ConfirmRequest } from './runtime/protocol';
import { currentShellWindow, heldSubscription } from '../shell/bridge';

const windowAction = (action: () => Promise<unknown> | undefined) => () =>
  Promise.resolve()
    .then(action)
    .catch((error: unknown) => console.error('Window action failed', error));

export function AppBar() {
  const shell = currentShellWindow();
  const [maximized, setMaximized] = useState(false);
  const [resizable, setResizable] = useState(true);
  useEffect(() => {
    if (!shell) {
      return;
    }
    const read = () =>
      Promise.all([shell.isMaximized(), shell.isResizable()])
        .then(([isMaximized, isResizable]) => {
          setMaximized(isMaximized);
          setResizable(isResizable);
        })
        .catch((error: unknown) => console.error('Could not read the window state', error));
    void read();
    // The maximised state follows every resize the shell reports.
    return heldSubscription(
      shell.onResized(() => void read()),
      (error: unknown) => console.error('Could not read the window state', error),
    );
  }, [shell]);
  return (
    <header className="app-bar" data-drag-region>
      <ProductMark size={20} label="Quovanta Client" />
      <span className="app-bar-title">Quovanta Client</span>
      <div className="window-controls">
        <button type="button" aria-label="Minimize window" title="Minimize" onClick={windowAction(() => shell?.minimize())}>
          <ShellIcon name="window-minimize" />
        </button>
        <button
          type="button"
          aria-label={maximized ? 'Restore window' : 'Maximize window'}
          title={maximized ? 'Restore' : 'Maximize'}
          disabled={!resizable}
          onClick={windowAction(() => shell?.toggleMaximize())}
        >
          <ShellIcon name={maximized ? 'window-restore' : 'window-maximize'} />
        </button>
        <button type="button" className="window-close" aria-label="Close window" title="Close" onClick={windowAction(() => shell?.close())}>
          <ShellIcon name="close" />
        </button>
      </div>
    </header>
  );
}

// A splitter handle moved by pointer and keyboard; `grow` is the sign of
// the size change for a pointer moving right or down.
export function Splitter(props: {
  size: number;
  min: number;
  max: number;
  reset: number;
  step: number;
  orientation: 'vertical' | 'horizontal';
  label: string;
  grow: 1 | -1;
  onSize: (size: number) => void;
}) {
  const { size, min, max, onSize } = props;
  const clamp = (value: number) => Math.max(min, Math.min(max, value));
  const start = useRef<{ at: number; size: number } | null>(null);
  const axis = (event: PointerEvent) => (props.orientation === 'vertical' ? event.clientX : event.clientY);
  const keys: Record<string, () => number> =
    props.orientation === 'vertical'
      ? { ArrowLeft: () => size - props.step, ArrowRight: () => size + props.step, Home: () => min, End: () => max }
      : { ArrowUp: () => size + props.step, ArrowDown: () => size - props.step, Home: () => min, End: () => max };
  return (
    <div
      className={`splitter splitter-${props.orientation}`}
      role="separator"
      tabIndex={0}
      aria-orientation={props.orientation}
      aria-label={props.label}
      aria-valuenow={size}
      aria-valuemin={min}
      aria-valuemax={max}
      title="Drag to resize. Double-click to reset."
      onDoubleClick={() => onSize(clamp(props.reset))}
      onKeyDown={(event: KeyboardEvent) => {
        const next = keys[event.key];
        if (next) {
          event.preventDefault();
          onSize(clamp(next()));
        }
      }}
      onPointerDown={(event) => {
        event.currentTarget.setPointerCapture?.(event.pointerId);
        start.current = { at: axis(event), size };
      }}
      onPointerMove={(event) => {
        if (start.current) {
          onSize(clamp(start.current.size + props.grow * (axis(event) - start.current.at)));
        }
      }}
      onPointerUp={() => (start.current = null)}
    />
  );
}

const CHANNEL_TITLES: Record<ChannelName, string> = { output: 'OUTPUT', log: 'LOG' };
const EMPTY_TEXT: Record<ChannelName, string> = { output: 'No output messages.', log: 'No log messages.' };

export function OutputPanel({ channels, onClose }: { channels: OutputChannels; onClose: () => void }) {
  // An application may write thousands of lines a second: the panel draws
  // at most once a frame, whatever the rate.
  const subscribe = useCallback(
    (notify: () => void) => {
      let frame = 0;
      const stop = channels.subscribe(() => {
        if (frame === 0) {
          frame = requestAnimationFrame(() => {
            frame = 0;
            notify();
          });
        }
      });
      return () => {
        stop();
        cancelAnimationFrame(frame);
      };
    },
    [channels],
  );
  const snapshot = useSyncExternalStore(subscribe, channels.getSnapshot);
  const [channel, setChannel] = useState<ChannelName>('output');
  const lines = snapshot[channel];
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => end.current?.scrollIntoView?.({ block: 'end' }), [lines]);
  return (
    <section className="output-panel" aria-label="Output panel">
      <div className="output-header">
        <div role="tablist">
          {(['output', 'log'] as const).map((name) => (
            <button key={name} type="button" role="tab" aria-selected={channel === name} onClick={() => setChannel(name)}>
              {CHANNEL_TITLES[name]}
            </button>
          ))}
        </div>
        <div className="output-actions">
          <button
            type="button"
            aria-label={channel === 'output' ? 'Clear Output' : 'Clear Log'}
            title={channel === 'output' ? 'Clear Output' : 'Clear Log'}
            disabled={lines.length === 0}
            onClick={() => channels.clear(channel)}
          >
            <ShellIcon name="clear-all" />
          </button>
          <button type="button" aria-label="Close panel" title="Close panel" onClick={onClose}>
            <ShellIcon name="close" />
          </button>
        </div>
      </div>
      <div className="output-lines" role="log" aria-live="polite">
        {lines.length === 0 ? (
          <div className="output-empty">{EMPTY_TEXT[channel]}</div>
        ) : (
          lines.map((line) => (
            <div key={line.id} className={line.level === 'error' ? 'output-line error' : 'output-line'}>
              {line.level === 'error' ? `[ERROR] ${line.message}` : line.message}
            </div>
          ))
        )}
        <div ref={end} />
      </div>
    </section>
  );
}

export function StatusBar(props: {
  status: string;
  issues: number;
  // Why the settings file could not be read, or "".
  settingsError?: string;
  consoleShown: boolean;
  onConsole: () => void;
  mode: 'dark' | 'light';
  onToggleTheme: () => void;
}) {
  const themeLabel = props.mode === 'dark' ? 'Switch to light theme' : 'Switch to dark theme';
  return (
    <footer className="status-bar">
      <span className="status-dot" aria-hidden="true" />
      <span className="status-text">{props.status}</span>
      {props.issues > 0 && <span className="status-issues">{`${props.issues} package issue(s)`}</span>}
      {props.settingsError && (
        <span className="status-issues status-settings" title={props.settingsError}>
          Settings could not be read
        </span>
      )}
      <span className="status-spacer" />
      <button type="button" aria-pressed={props.consoleShown} onClick={props.onConsole}>
        <ShellIcon name="panel" /> Console
      </button>
      <button type="button" aria-label={themeLabel} title={themeLabel} onClick={props.onToggleTheme}>
        <ShellIcon name="theme" />
      </button>
    </footer>
  );
}

export function ConfirmDialog({ request, onAnswer }: { request: ConfirmRequest; onAnswer: (confirmed: boolean) => void }) {
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => cancel.current?.focus(), [request]);
  return (
    <div className="system-dialog-backdrop">
      <div
        className="system-dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="system-dialog-title"
        aria-describedby="system-dialog-message"
        onKeyDown={(event) => {
          if (event.key === 'Escape') {
            event.preventDefault();
            onAnswer(false);
          }
        }}
      >
        <h2 id="system-dialog-title">{request.title ?? 'Confirm action'}</h2>
        <p id="system-dialog-message" className="system-dialog-message">
          {request.message}
        </p>
        <div className="system-dialog-buttons">
          <button ref={cancel} type="button" onClick={() => onAnswer(false)}>
            {request.cancelLabel ?? 'Cancel'}
          </button>
          <button type="button" className={request.danger ? 'danger' : 'accent'} onClick={() => onAnswer(true)}>
            {request.confirmLabel ?? 'Confirm'}
          </button>
        </div>
      </div>
    </div>
  );
}
