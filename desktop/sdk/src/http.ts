// HTTP requests made by the desktop for the application (no browser
// origin rules): the answer comes back whole, its body in Base64, or a
// large body at an address fetched once.
import { bodyAddress, fetchBody, isNonBlankString, request, sendChecked } from './runtime.js';

export interface HttpOptions {
  method?: unknown;
  headers?: HeadersInit;
  body?: unknown;
  timeout?: unknown;
}

interface HttpAnswer {
  url?: string;
  status?: number;
  statusText?: string;
  headers?: Record<string, string[]>;
  bodyBase64?: string | null;
  bodyUrl?: string;
}

const CHUNK = 32768;
const encoder = new TextEncoder();

function requireUrl(url: unknown): string {
  if (!isNonBlankString(url)) {
    throw new TypeError('HTTP URL must be a non-empty string');
  }
  return url.trim();
}

function timeoutMs(value: unknown, fallback: number): number {
  const timeout = value ?? fallback;
  if (typeof timeout !== 'number' || !Number.isInteger(timeout) || timeout < 1 || timeout > 120000) {
    throw new RangeError('HTTP timeout must be between 1 and 120000 ms');
  }
  return timeout;
}

// The web view's own Base64 codecs, one call for a whole body; older
// engines (and the unit tests' runtime) go through a binary string.
type NativeBase64 = {
  fromBase64?: (text: string) => Uint8Array;
};
const nativeFromBase64 = (Uint8Array as unknown as NativeBase64).fromBase64;
const nativeToBase64 = (Uint8Array.prototype as unknown as { toBase64?: () => string }).toBase64;

function toBase64(bytes: Uint8Array): string {
  if (nativeToBase64) {
    return nativeToBase64.call(bytes);
  }
  let binary = '';
  for (let at = 0; at < bytes.length; at += CHUNK) {
    binary += String.fromCharCode(...bytes.subarray(at, at + CHUNK));
  }
  return btoa(binary);
}

function fromBase64(text: string | null | undefined): Uint8Array {
  if (nativeFromBase64) {
    return nativeFromBase64(text ?? '');
  }
  const binary = atob(text ?? '');
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) {
    bytes[i] = binary.charCodeAt(i);
  }
  return bytes;
}

// The body's bytes; an object or other value goes as its JSON text, and
// then says so in its content type unless the caller gave one.
function bodyBytes(body: unknown, headers: Headers): Uint8Array | null {
  if (body === undefined || body === null) {
    return null;
  }
  if (typeof body === 'string') {
    return encoder.encode(body);
  }
  if (body instanceof ArrayBuffer) {
    return new Uint8Array(body.slice(0));
  }
  if (ArrayBuffer.isView(body)) {
    return new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
  }
  if (!headers.has('content-type')) {
    headers.set('content-type', 'application/json');
  }
  return encoder.encode(JSON.stringify(body));
}

class QuovantaHttpResponse {
  readonly url: string;
  readonly status: number;
  readonly statusText: string;
  readonly ok: boolean;
  readonly headers: Headers;
  readonly body: Uint8Array;

  constructor(answer: HttpAnswer, body: Uint8Array) {
    this.url = answer.url ?? '';
    this.status = answer.status ?? 0;
    this.statusText = answer.statusText ?? '';
    this.ok = this.status >= 200 && this.status <= 299;
    this.headers = new Headers();
    for (const [name, values] of Object.entries(answer.headers ?? {})) {
      for (const value of values) {
        this.headers.append(name, value);
      }
    }
    this.body = body;
  }

  async arrayBuffer(): Promise<ArrayBuffer> {
    return this.body.slice().buffer;
  }

  async blob(): Promise<Blob> {
    const type = this.headers.get('content-type');
    return type === null ? new Blob([this.body.slice()]) : new Blob([this.body.slice()], { type });
  }

  async text(): Promise<string> {
    return new TextDecoder().decode(this.body);
  }

  async json(): Promise<unknown> {
    return JSON.parse(await this.text());
  }
}

function requestPayload(url: unknown, options: HttpOptions): Record<string, unknown> {
  const target = requireUrl(url);
  const headers = new Headers(options.headers);
  const bytes = bodyBytes(options.body, headers);
  return {
    url: target,
    method: String(options.method ?? 'GET').toUpperCase(),
    headers: Object.fromEntries(headers.entries()),
    bodyBase64: bytes === null ? null : toBase64(bytes),
    timeoutMs: timeoutMs(options.timeout, 30000),
  };
}

export async function send(url: unknown, options: HttpOptions = {}): Promise<QuovantaHttpResponse> {
  const answer = await request('http.request', requestPayload(url, options ?? {}));
  const address = bodyAddress(answer);
  const body =
    address === undefined ? fromBase64((answer as HttpAnswer | null)?.bodyBase64) : new Uint8Array(await fetchBody(address));
  return new QuovantaHttpResponse((answer ?? {}) as HttpAnswer, body);
}

const withMethod = (method: string) => (url: unknown, options: HttpOptions = {}) => send(url, { ...options, method });
const withBody = (method: string) => (url: unknown, body: unknown, options: HttpOptions = {}) =>
  send(url, { ...options, body, method });

export const get = withMethod('GET');
export const head = withMethod('HEAD');
export const remove = withMethod('DELETE');
export const post = withBody('POST');
export const put = withBody('PUT');
export const patch = withBody('PATCH');

export function probe(url: unknown, options: { timeout?: unknown } = {}): Promise<unknown> {
  return sendChecked(
    () => ['http.probe', { url: requireUrl(url), timeoutMs: timeoutMs(options?.timeout, 3000) }],
    (answer) => answer,
  );
}

export const http = Object.freeze({ request: send, get, head, delete: remove, post, put, patch, probe });
