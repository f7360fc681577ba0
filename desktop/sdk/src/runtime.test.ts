import { describe, expect, it, vi } from 'vitest';

// Each test gets a fresh copy of the module: the runtime's handler is
// process-wide state.
async function freshRuntime() {
  vi.resetModules();
  return import('./runtime.js');
}

describe('runtime', () => {
  it('refuses requests until a handler is installed, and a second, different handler', async () => {
    const runtime = await freshRuntime();
    expect(() => runtime.request('os.getPlatform')).toThrow(new Error('Quovanta SDK runtime is not initialized'));
    const first = async () => 'first';
    runtime.initializeRuntime(first);
    expect(() => runtime.initializeRuntime(first)).not.toThrow();
    expect(() => runtime.initializeRuntime(async () => 'other')).toThrow(
      new Error('Quovanta SDK runtime is already initialized'),
    );
    await expect(runtime.request('os.getPlatform')).resolves.toBe('first');
  });

  it('calls host event listeners in the order added, each once, until removed', async () => {
    const runtime = await freshRuntime();
    const calls: string[] = [];
    const a = (payload: unknown) => calls.push(`a:${String(payload)}`);
    const b = (payload: unknown) => calls.push(`b:${String(payload)}`);
    runtime.subscribeHostEvent('tray', a);
    const removeB = runtime.subscribeHostEvent('tray', b);
    runtime.subscribeHostEvent('tray', a);
    runtime.dispatchHostEvent('tray', 1);
    removeB();
    runtime.dispatchHostEvent('tray', 2);
    runtime.dispatchHostEvent('nobody-listens', 3);
    expect(calls).toEqual(['a:1', 'b:1', 'a:2']);
  });
});
