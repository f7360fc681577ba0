// Desktop notifications: a message, or options with a title and a body.
import { isPlainObject, putTrimmedOptions, request } from './runtime.js';

export function show(options: unknown): Promise<unknown> {
  const title: Record<string, unknown> = {};
  let body: unknown;
  if (typeof options === 'string') {
    body = options;
  } else if (isPlainObject(options)) {
    putTrimmedOptions(title, options, ['title']);
    body = options.body;
  } else {
    throw new TypeError('notification.show requires a message or options object');
  }
  if (typeof body !== 'string' || body.trim() === '') {
    throw new TypeError('notification.show requires a body');
  }
  return request('notification.show', { ...title, body: body.trim() });
}

export const notification = Object.freeze({ show });
