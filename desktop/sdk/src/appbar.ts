// The shell's application bar: asks the shell to discover the installed
// applications again, their manifest icons and contributions included.
import { request } from './runtime.js';

export function refresh(): Promise<unknown> {
  return request('appbar.refresh');
}

export const appbar = Object.freeze({ refresh });
