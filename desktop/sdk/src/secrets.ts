// Values kept protected by the desktop for the application, by key.
import { request, requireText } from './runtime.js';

const secretKey = (key: unknown) => requireText(key, 'secret key must be a non-empty string').trim();

export function protect(key: unknown, value: unknown): Promise<unknown> {
  return request('secrets.protect', { key: secretKey(key), value: String(value) });
}

export function reveal(key: unknown, protectedValue: unknown): Promise<unknown> {
  return request('secrets.reveal', { key: secretKey(key), protectedValue: String(protectedValue) });
}

export function remove(key: unknown): Promise<unknown> {
  return request('secrets.remove', { key: secretKey(key) });
}

export function migrateMountCredentials(): Promise<unknown> {
  return request('secrets.migrateMountCredentials');
}

export const secrets = Object.freeze({ protect, reveal, remove, migrateMountCredentials });
