// A terminal tab in the shell, optionally running one command.
import { isPlainObject, isStringArray, sendChecked } from './runtime.js';

export function open(options: unknown = {}): Promise<unknown> {
  return sendChecked(
    () => {
      if (!isPlainObject(options)) {
        throw new TypeError('terminal.open options must be an object');
      }
      if (options.command !== undefined && typeof options.command !== 'string') {
        throw new TypeError('terminal.open command must be a string');
      }
      if (options.args !== undefined && !isStringArray(options.args)) {
        throw new TypeError('terminal.open args must be an array of strings');
      }
      const command = ((options.command as string | undefined) ?? '').trim();
      const args = (options.args as string[] | undefined) ?? [];
      if (args.length > 0 && command === '') {
        throw new TypeError('terminal.open args require a command');
      }
      const title = typeof options.title === 'string' && options.title.trim() !== '' ? options.title.trim() : 'Terminal';
      return ['terminal.open', { title, command, args }];
    },
    (answer) => answer,
  );
}

export const terminal = Object.freeze({ open });
