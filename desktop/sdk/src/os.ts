// The operating system the desktop runs on: "windows", "macos" or "linux".
import { request } from './runtime.js';

export function getPlatform(): Promise<unknown> {
  return request('os.getPlatform');
}

export const os = Object.freeze({ getPlatform });
