// The output panel's store: the channels `output` and `log`, each a list of
// lines. Applications can write lines faster than anyone reads them, so each
// channel keeps its newest lines only, and the snapshot that the panel draws
// is made when it is asked for, not at every line.

export type ChannelName = 'output' | 'log';
export type LineLevel = 'info' | 'error';

export interface OutputLine {
  id: number;
  level: LineLevel;
  message: string;
}

export type OutputSnapshot = Readonly<Record<ChannelName, readonly OutputLine[]>>;

export const DEFAULT_MAX_LINES_PER_CHANNEL = 5000;

export class OutputChannels {
  private readonly lines: Record<ChannelName, OutputLine[]> = { output: [], log: [] };
  private readonly subscribers = new Set<() => void>();
  private snapshot: OutputSnapshot | undefined;
  private nextId = 1;

  constructor(private readonly maxLinesPerChannel = DEFAULT_MAX_LINES_PER_CHANNEL) {}

  write(channel: ChannelName, message: string, level: LineLevel = 'info'): void {
    const list = this.lines[channel];
    list.push({ id: this.nextId++, level, message: String(message) });
    if (list.length > this.maxLinesPerChannel * 2) {
      // Cut in batches, so that a flood costs amortised constant time a line.
      list.splice(0, list.length - this.maxLinesPerChannel);
    }
    this.changed();
  }

  error(channel: ChannelName, message: string): void {
    this.write(channel, message, 'error');
  }

  clear(channel: ChannelName): void {
    if (this.lines[channel].length === 0) {
      return;
    }
    this.lines[channel] = [];
    this.changed();
  }

  subscribe = (listener: () => void): (() => void) => {
    this.subscribers.add(listener);
    return () => this.subscribers.delete(listener);
  };

  getSnapshot = (): OutputSnapshot => {
    if (!this.snapshot) {
      const newest = (list: OutputLine[]) => Object.freeze(list.slice(-this.maxLinesPerChannel));
      this.snapshot = Object.freeze({ output: newest(this.lines.output), log: newest(this.lines.log) });
    }
    return this.snapshot;
  };

  private changed(): void {
    this.snapshot = undefined;
    for (const listener of [...this.subscribers]) {
      listener();
    }
  }
}
