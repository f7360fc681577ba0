// The application's own windows: opened on a package page, a local file
// or a web address, framed by the shell ("quovanta") or by the system
// ("native"); closed, focused and asked after by their id.
import { isPlainObject, putTrimmedOptions, request, requireText, subscribeHostEvent } from './runtime.js';

const FRAMES = ['quovanta', 'native'];

function dimension(options: Record<string, unknown>, name: 'width' | 'height', payload: Record<string, unknown>): void {
  const value = options[name];
  if (value === undefined) {
    return;
  }
  if (typeof value !== 'number' || !Number.isFinite(value)) {
    throw new TypeError(`window ${name} must be a finite number`);
  }
  payload[name] = value;
}

export function open(options: unknown): Promise<unknown> {
  if (!isPlainObject(options)) {
    throw new TypeError('window.open options must be an object');
  }
  const entry = requireText(options.entry, 'window.open requires an entry').trim();
  if (options.frame !== undefined && !FRAMES.includes(options.frame as string)) {
    throw new TypeError('window frame must be quovanta or native');
  }
  const payload: Record<string, unknown> = { entry };
  putTrimmedOptions(payload, options, ['title']);
  dimension(options, 'width', payload);
  dimension(options, 'height', payload);
  payload.resizable = options.resizable !== false;
  payload.maximized = options.maximized === true;
  payload.frame = options.frame ?? 'quovanta';
  putTrimmedOptions(payload, options, ['viewId']);
  payload.state = options.state === undefined ? null : options.state;
  return request('window.open', payload);
}

const windowId = (id: unknown) => requireText(id, 'window id must be a non-empty string').trim();

export function close(id: unknown): Promise<unknown> {
  return request('window.close', { windowId: windowId(id) });
}

export function focus(id: unknown): Promise<unknown> {
  return request('window.focus', { windowId: windowId(id) });
}

export function exists(id: unknown): Promise<unknown> {
  return request('window.exists', { windowId: windowId(id) });
}

export function onClosed(listener: unknown): () => void {
  if (typeof listener !== 'function') {
    throw new TypeError('window.onClosed requires a function');
  }
  return subscribeHostEvent('window-closed', listener as (payload: unknown) => void);
}

export const applicationWindow = Object.freeze({ open, close, focus, exists, onClosed });
export { applicationWindow as window };
