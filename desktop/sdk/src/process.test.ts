// Programs through the SDK: the payload's checks, the handle's streams
// fed by host events, and the detached handle that exposes nothing.
import { beforeEach, describe, expect, it } from 'vitest';
import { FakeHost } from './testing/fakeHost.js';
import { capture, run } from './process.js';
import { dispatchHostEvent } from './runtime.js';

const host = FakeHost.installed();
beforeEach(() => host.reset());

describe('process payloads', () => {
  it('sends file, args, env and detached, with their defaults', async () => {
    host.answers.set('process.capture', () => ({ code: 0 }));
    await expect(capture({ file: ' /bin/sh ' })).resolves.toEqual({ code: 0 });
    await capture({ file: 'x', args: ['a'], env: { K: 'v' }, detached: 'yes' });
    expect(host.requests.map((r) => JSON.stringify(r.payload))).toEqual([
      '{"file":" /bin/sh ","args":[],"env":{},"detached":false}',
      '{"file":"x","args":["a"],"env":{"K":"v"},"detached":false}',
    ]);
  });

  it.each([
    [[], 'process.run options must be an object'],
    [{ file: ' ' }, 'process.run requires a file'],
    [{ file: 'x', args: 'a' }, 'process.run args must be an array of strings'],
    [{ file: 'x', env: [] }, 'process.run env must be an object containing string values'],
    [{ file: 'x', env: { '': 'v' } }, 'process.run env must be an object containing string values'],
    [{ file: 'x', env: { K: 1 } }, 'process.run env must be an object containing string values'],
  ])('refuses %j', async (options, message) => {
    await expect(run(options)).rejects.toThrow(new TypeError(message));
    await expect(capture(options)).rejects.toThrow(new TypeError(message.replace('process.run', 'process.capture')));
    expect(host.requests).toEqual([]);
  });
});

describe('process handles', () => {
  it('feeds output and exit to the listeners registered once run has answered, then forgets the process', async () => {
    let answer: (value: unknown) => void = () => {};
    host.answers.set('process.run', () => new Promise((resolve) => (answer = resolve)));
    const started = run({ file: 'x' });
    await Promise.resolve();
    // Output before the answer finds no listeners and is dropped.
    dispatchHostEvent('process', { processId: 7, kind: 'stdout', data: [1] });
    answer({ id: 7, detached: false });
    const handle = await started;
    const seen: unknown[] = [];
    handle.stdout.onData((data: Uint8Array) => seen.push(['out', Array.from(data)]));
    const stopErr = handle.stderr.onData((data: Uint8Array) => seen.push(['err', Array.from(data)]));
    handle.onExit((code: unknown) => seen.push(['exit', code]));
    dispatchHostEvent('process', { processId: 7, kind: 'stdout', data: [104, 105] });
    dispatchHostEvent('process', { processId: 8, kind: 'stdout', data: [1] });
    dispatchHostEvent('process', { processId: 7, kind: 'stderr' });
    stopErr();
    dispatchHostEvent('process', { processId: 7, kind: 'stderr', data: [1] });
    dispatchHostEvent('process', { processId: 7, kind: 'exit' });
    dispatchHostEvent('process', { processId: 7, kind: 'stdout', data: [1] });
    expect(seen).toEqual([
      ['out', [104, 105]],
      ['err', []],
      ['exit', null],
    ]);
    expect(() => handle.onExit('no')).toThrow(new TypeError('process listener must be a function'));
  });

  it('writes standard input as byte values and stops through the host', async () => {
    host.answers.set('process.run', () => ({ id: 'p1', detached: false }));
    const handle = await run({ file: 'x' });
    host.reset();
    await expect(handle.stdin.write('hé')).resolves.toBeUndefined();
    await handle.stdin.write(new Uint8Array([0, 255]));
    await expect(handle.stdin.write(5)).rejects.toThrow(new TypeError('process stdin accepts a string or Uint8Array'));
    await expect(handle.stop()).resolves.toBeUndefined();
    expect(host.requests.map((r) => [r.method, r.payload])).toEqual([
      ['process.write', { processId: 'p1', data: [104, 195, 169] }],
      ['process.write', { processId: 'p1', data: [0, 255] }],
      ['process.stop', { processId: 'p1' }],
    ]);
  });

  it('gives a detached program a handle without streams, lifecycle or stop', async () => {
    host.answers.set('process.run', () => ({ id: 3, detached: true }));
    const handle = await run({ file: 'x', detached: true });
    expect(host.requests[0].payload).toMatchObject({ detached: true });
    expect([handle.id, handle.detached, Object.isFrozen(handle)]).toEqual([3, true, true]);
    await expect(handle.stdin.write('x')).rejects.toThrow(new Error('detached processes do not expose stdin'));
    expect(() => handle.stdout.onData(() => {})).toThrow(new Error('detached processes do not expose stdout'));
    expect(() => handle.stderr.onData(() => {})).toThrow(new Error('detached processes do not expose stderr'));
    expect(() => handle.onExit(() => {})).toThrow(new Error('detached processes do not expose lifecycle events'));
    expect(() => handle.stop()).toThrow(new Error('detached processes are not owned by Quovanta'));
  });
});
