// The system's dialogs for the application: a confirmation, and the file
// and folder pickers with their filters.
import { isPlainObject, putTrimmedOptions, request, requireText } from './runtime.js';

export function confirm(options: unknown): Promise<unknown> {
  if (!isPlainObject(options)) {
    throw new TypeError('dialog.confirm options must be an object');
  }
  const message = requireText(options.message, 'dialog.confirm requires a message').trim();
  const payload: Record<string, unknown> = {};
  putTrimmedOptions(payload, options, ['title']);
  payload.message = message;
  putTrimmedOptions(payload, options, ['confirmLabel', 'cancelLabel']);
  payload.danger = options.danger === true;
  return request('dialog.confirm', payload);
}

type Mode = 'openFile' | 'openFiles' | 'openFolder' | 'openFolders' | 'saveFile';

function readFilters(filters: unknown): Array<{ name: string; extensions: string[] }> {
  if (filters === undefined) {
    return [];
  }
  if (!Array.isArray(filters)) {
    throw new TypeError('dialog filters must be an array');
  }
  return filters.map((filter: unknown) => {
    const candidate = filter as { name?: unknown; extensions?: unknown } | null;
    if (
      !isPlainObject(candidate) ||
      typeof candidate.name !== 'string' ||
      !Array.isArray(candidate.extensions) ||
      !candidate.extensions.every((extension) => typeof extension === 'string')
    ) {
      throw new TypeError('each dialog filter requires a name and an array of extensions');
    }
    return { name: candidate.name.trim(), extensions: (candidate.extensions as string[]).map((e) => e.trim()) };
  });
}

function pick(mode: Mode, options: unknown): Promise<unknown> {
  const given = options === undefined ? {} : options;
  if (!isPlainObject(given)) {
    throw new TypeError('dialog options must be an object');
  }
  const owner = given.ownerWindowId;
  if (owner !== undefined && (typeof owner !== 'string' || owner.trim() === '')) {
    throw new TypeError('dialog ownerWindowId must be a nonempty string');
  }
  const payload: Record<string, unknown> = { mode };
  putTrimmedOptions(payload, given, ['ownerWindowId', 'title', 'directory', 'fileName']);
  payload.filters = readFilters(given.filters);
  return request('dialog.open', payload);
}

const firstPath = (answer: unknown) => (Array.isArray(answer) && answer.length > 0 ? answer[0] : null);
const allPaths = (answer: unknown) => (Array.isArray(answer) ? answer : null);

export const pickFile = (options?: unknown) => pick('openFile', options).then(firstPath);
export const pickFiles = (options?: unknown) => pick('openFiles', options).then(allPaths);
export const pickFolder = (options?: unknown) => pick('openFolder', options).then(firstPath);
export const pickFolders = (options?: unknown) => pick('openFolders', options).then(allPaths);
export const saveFile = (options?: unknown) => pick('saveFile', options).then(firstPath);

export const dialog = Object.freeze({ confirm, pickFile, pickFiles, pickFolder, pickFolders, saveFile });
