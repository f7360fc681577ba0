// The output panel's channels as the panel and the workbench use them.
import { describe, expect, it } from 'vitest';
import { OutputChannels } from './output';

describe('OutputChannels', () => {
  it('numbers lines across both channels and notifies on each change only', () => {
    const channels = new OutputChannels();
    let notified = 0;
    const stop = channels.subscribe(() => notified++);
    channels.write('log', 'one');
    channels.error('output', 'two');
    channels.clear('output');
    channels.clear('output');
    stop();
    channels.write('log', 'three');
    expect(notified).toBe(3);
    expect(channels.getSnapshot()).toEqual({
      output: [],
      log: [
        { id: 1, level: 'info', message: 'one' },
        { id: 3, level: 'info', message: 'three' },
      ],
    });
  });

  it('gives the same snapshot until something changes', () => {
    const channels = new OutputChannels();
    channels.write('log', 'a');
    const first = channels.getSnapshot();
    expect(channels.getSnapshot()).toBe(first);
    channels.write('log', 'b');
    expect(channels.getSnapshot()).not.toBe(first);
    expect(first.log).toHaveLength(1);
  });

  it('keeps the newest lines of a flood of 10,000', () => {
    const channels = new OutputChannels(1000);
    for (let i = 0; i < 10_000; i++) {
      channels.write('log', `line ${i}`);
    }
    const { log } = channels.getSnapshot();
    expect(log).toHaveLength(1000);
    expect(log[0].message).toBe('line 9000');
    expect(log.at(-1)).toEqual({ id: 10_000, level: 'info', message: 'line 9999' });
  });
});
