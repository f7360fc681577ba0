// A desktop shortcut that starts a program with arguments.
import { isPlainObject, request, requireText } from './runtime.js';

export function createDesktop(options: unknown): Promise<unknown> {
  if (!isPlainObject(options)) {
    throw new TypeError('shortcut options must be an object');
  }
  const title = requireText(options.title, 'shortcut title must be a non-empty string').trim();
  const file = requireText(options.file, 'shortcut file must be a non-empty string').trim();
  if (options.args !== undefined && !Array.isArray(options.args)) {
    throw new TypeError('shortcut args must be an array');
  }
  const args = ((options.args as unknown[] | undefined) ?? []).map(String);
  return request('shortcut.createDesktop', { title, file, args });
}

export const shortcut = Object.freeze({ createDesktop });
