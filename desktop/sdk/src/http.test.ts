// HTTP requests as the SDK sends them and answers them, against the fake
// host: bodies of every kind in Base64, headers through the web
// platform's list, the time-out's bounds, and the response object.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeHost } from './testing/fakeHost.js';
import { http } from './http.js';

const host = FakeHost.installed();
beforeEach(() => host.reset());

const sent = () => host.requests[0]?.payload as Record<string, unknown>;
const base64 = (text: string) => Buffer.from(text, 'utf8').toString('base64');

describe('http requests', () => {
  it.each([
    ['no body', undefined, null, undefined],
    ['null body', null, null, undefined],
    ['text as UTF-8', 'hé', base64('hé'), undefined],
    ['array buffer', new Uint8Array([1, 2, 255]).buffer, 'AQL/', undefined],
    ['typed-array view of part of a buffer', new Uint8Array([9, 1, 2, 9]).subarray(1, 3), 'AQI=', undefined],
    ['data view', new DataView(new Uint8Array([7]).buffer), 'Bw==', undefined],
    ['object as JSON', { a: 'b' }, base64('{"a":"b"}'), 'application/json'],
  ])('sends a body given as %s', async (_what, body, bodyBase64, contentType) => {
    await http.post(' https://example.test/x ', body);
    expect(sent()).toEqual({
      url: 'https://example.test/x',
      method: 'POST',
      headers: contentType ? { 'content-type': contentType } : {},
      bodyBase64,
      timeoutMs: 30000,
    });
  });

  it('keeps the caller content type for JSON bodies and joins repeated headers', async () => {
    const headers = new Headers([
      ['Content-Type', 'text/x-json'],
      ['X-Tag', 'a'],
      ['x-tag', 'b'],
    ]);
    await http.request('https://e.test', { method: 'put', headers, body: [1] });
    expect(sent()).toMatchObject({ method: 'PUT', headers: { 'content-type': 'text/x-json', 'x-tag': 'a, b' } });
  });

  it('encodes bodies larger than one conversion chunk whole', async () => {
    const bytes = new Uint8Array(100_000).map((_, i) => (i * 7) % 256);
    await http.put('https://e.test', bytes);
    expect(sent().bodyBase64).toBe(Buffer.from(bytes).toString('base64'));
  });

  it.each([0, 1.5, 120001, '100'])('refuses the time-out %s as a range error before sending', async (timeout) => {
    await expect(http.get('https://e.test', { timeout })).rejects.toThrow(
      new RangeError('HTTP timeout must be between 1 and 120000 ms'),
    );
    expect(host.requests).toEqual([]);
  });

  it.each([1, 120000])('accepts the time-out %s', async (timeout) => {
    await http.delete('https://e.test', { timeout });
    expect(sent()).toMatchObject({ method: 'DELETE', timeoutMs: timeout });
  });

  it('refuses a blank URL as a rejected promise', async () => {
    await expect(http.head('  ')).rejects.toThrow(new TypeError('HTTP URL must be a non-empty string'));
    await expect(http.probe(3)).rejects.toThrow(new TypeError('HTTP URL must be a non-empty string'));
  });

  it('probes with its own default time-out and answers as the host does', async () => {
    host.answers.set('http.probe', () => ({ reachable: true }));
    await expect(http.probe(' https://e.test ')).resolves.toEqual({ reachable: true });
    expect(sent()).toEqual({ url: 'https://e.test', timeoutMs: 3000 });
  });
});

describe('http responses', () => {
  it('turns the answer into a response with every header value and the decoded body', async () => {
    host.answers.set('http.request', () => ({
      url: 'https://e.test/final',
      status: 201,
      statusText: 'Created',
      headers: { 'content-type': ['application/json'], 'set-cookie': ['a=1', 'b=2'] },
      bodyBase64: base64('{"ok":"é"}'),
    }));
    const response = await http.get('https://e.test');
    expect([response.url, response.status, response.statusText, response.ok]).toEqual([
      'https://e.test/final',
      201,
      'Created',
      true,
    ]);
    expect(response.headers.get('set-cookie')).toBe('a=1, b=2');
    await expect(response.json()).resolves.toEqual({ ok: 'é' });
    const blob = await response.blob();
    expect(blob.type).toBe('application/json');
    const copy = new Uint8Array(await response.arrayBuffer());
    copy[0] = 0;
    expect(response.body[0]).toBe('{'.charCodeAt(0));
  });

  it('takes a large body from its address, fetched once, bytes as they are', async () => {
    const bytes = new Uint8Array(70_000).map((_, i) => i % 256);
    const fetched: string[] = [];
    vi.stubGlobal('fetch', async (address: string) => {
      fetched.push(address);
      return new Response(bytes);
    });
    try {
      host.answers.set('http.request', () => ({
        status: 200,
        headers: {},
        bodyBase64: null,
        bodyUrl: 'quovanta-ui://app/sdk/answer/t2',
      }));
      const response = await http.get('https://e.test');
      expect(new Uint8Array(await response.arrayBuffer())).toEqual(bytes);
      expect(fetched).toEqual(['quovanta-ui://app/sdk/answer/t2']);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it.each([
    [199, false],
    [200, true],
    [299, true],
    [300, false],
  ])('status %i is ok: %s', async (status, ok) => {
    host.answers.set('http.request', () => ({ status, headers: {}, bodyBase64: null }));
    const response = await http.get('https://e.test');
    expect(response.ok).toBe(ok);
    expect((await response.blob()).type).toBe('');
    await expect(response.text()).resolves.toBe('');
  });
});

// The web view has Uint8Array.fromBase64 and toBase64; the module takes them
// when it loads, so it is loaded again with stand-ins that count their calls.
describe('Base64 through the engine\'s own codecs where it has them', () => {
  it('decodes and encodes a whole body in one call each', async () => {
    const calls = { from: 0, to: 0 };
    const arrays = Uint8Array as unknown as Record<string, unknown>;
    const prototype = Uint8Array.prototype as unknown as Record<string, unknown>;
    arrays.fromBase64 = (text: string) => {
      calls.from += 1;
      return new Uint8Array(Buffer.from(text, 'base64'));
    };
    prototype.toBase64 = function (this: Uint8Array) {
      calls.to += 1;
      return Buffer.from(this).toString('base64');
    };
    try {
      vi.resetModules();
      const fresh = (await import('./http.js')).http;
      const freshHost = (await import('./testing/fakeHost.js')).FakeHost.installed();
      const bytes = new Uint8Array(300_000).map((_, i) => (i * 13) % 256);
      const encoded = Buffer.from(bytes).toString('base64');
      freshHost.answers.set('http.request', () => ({ status: 200, headers: {}, bodyBase64: encoded }));
      const response = await fresh.put('https://e.test', bytes);
      expect((freshHost.requests[0]?.payload as Record<string, unknown>).bodyBase64).toBe(encoded);
      expect(new Uint8Array(await response.arrayBuffer())).toEqual(bytes);
      expect(calls).toEqual({ from: 1, to: 1 });
    } finally {
      delete arrays.fromBase64;
      delete prototype.toBase64;
      vi.resetModules();
    }
  });
});
