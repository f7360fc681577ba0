// The application's file work through the desktop: texts and JSON files,
// folders, and opening files. Paths go as given (never trimmed); a path
// that is not a non-blank string is refused at the call.
import { answerText, isPlainObject, putTrimmedOptions, request, requireText } from './runtime.js';

const fsPath = (path: unknown) => requireText(path, 'fs path must be a non-empty string');

const WORKSPACE_ID = /^[A-Za-z0-9._-]{1,100}$/;

// A value's JSON text as the desktop writes JSON files: two spaces of
// indentation and one line feed at the end.
function jsonText(value: unknown, refusal: string): string {
  const text = JSON.stringify(value, null, 2);
  if (text === undefined) {
    throw new TypeError(refusal);
  }
  return `${text}\n`;
}

// The payload of a guarded replacement: the text expected on disk (null
// for a file that must not exist yet) and an optional backup path.
function replacement(path: unknown, contents: string, options: unknown): Record<string, unknown> {
  if (
    !isPlainObject(options) ||
    !Object.prototype.hasOwnProperty.call(options, 'expectedContents') ||
    (options.expectedContents !== null && typeof options.expectedContents !== 'string')
  ) {
    throw new TypeError('fs.replaceText requires expectedContents as the original text or null');
  }
  const payload: Record<string, unknown> = { path, contents, expectedContents: options.expectedContents };
  putTrimmedOptions(payload, options, ['backupPath']);
  return payload;
}

export function getLocalAppPath(): Promise<unknown> {
  return request('fs.getLocalAppPath');
}

// A large text comes by address (see the runtime's answerText).
export function readText(path: unknown): Promise<unknown> {
  return request('fs.readText', { path: fsPath(path) }).then(answerText);
}

export function readTextOptional(path: unknown): Promise<unknown> {
  return request('fs.readTextOptional', { path: fsPath(path) }).then(answerText);
}

export function readJson(path: unknown): Promise<unknown> {
  return readText(path).then((text) => JSON.parse(String(text)));
}

export function writeText(path: unknown, contents: unknown): Promise<unknown> {
  return request('fs.writeText', { path: fsPath(path), contents: String(contents) });
}

export function writeJson(path: unknown, value: unknown): Promise<unknown> {
  const checked = fsPath(path);
  return request('fs.writeText', { path: checked, contents: jsonText(value, 'fs.writeJson requires a JSON value') });
}

export function replaceText(path: unknown, contents: unknown, options: unknown): Promise<unknown> {
  const checked = fsPath(path);
  if (typeof contents !== 'string') {
    throw new TypeError('fs.replaceText contents must be a string');
  }
  return request('fs.replaceText', replacement(checked, contents, options));
}

export function replaceJson(path: unknown, value: unknown, options: unknown): Promise<unknown> {
  const checked = fsPath(path);
  const contents = jsonText(value, 'fs.replaceJson requires a JSON value');
  return request('fs.replaceText', replacement(checked, contents, options));
}

export function exists(path: unknown): Promise<unknown> {
  return request('fs.exists', { path: fsPath(path) });
}

export function readDir(path: unknown): Promise<unknown> {
  return request('fs.readDir', { path: fsPath(path) });
}

export function mkdir(path: unknown): Promise<unknown> {
  return request('fs.mkdir', { path: fsPath(path) });
}

export function rename(from: unknown, to: unknown): Promise<unknown> {
  return request('fs.rename', { from: fsPath(from), to: fsPath(to) });
}

export function removeDir(path: unknown): Promise<unknown> {
  return request('fs.removeDir', { path: fsPath(path) });
}

export function open(path: unknown): Promise<unknown> {
  return request('fs.open', { path: fsPath(path) });
}

export function codeAvailable(): Promise<unknown> {
  return request('fs.codeAvailable');
}

export function openInCode(path: unknown, options: unknown = {}): Promise<unknown> {
  const payload: Record<string, unknown> = { path: fsPath(path) };
  const workspaceId = isPlainObject(options) ? options.workspaceId : undefined;
  if (workspaceId !== undefined) {
    if (typeof workspaceId !== 'string' || !WORKSPACE_ID.test(workspaceId) || workspaceId === '.' || workspaceId === '..') {
      throw new TypeError(
        'fs.openInCode workspaceId must be a stable identifier of up to 100 letters, digits, dots, underscores or hyphens',
      );
    }
    payload.workspaceId = workspaceId;
  }
  return request('fs.openInCode', payload);
}

export const fs = Object.freeze({
  getLocalAppPath,
  readText,
  readTextOptional,
  readJson,
  writeText,
  writeJson,
  replaceText,
  replaceJson,
  exists,
  readDir,
  mkdir,
  rename,
  removeDir,
  open,
  codeAvailable,
  openInCode,
});
