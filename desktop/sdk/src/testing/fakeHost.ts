// The host context as the SDK's tests play it: the runtime's request
// handler records every request and answers from a table of answers by
// method (null for a method without one).
import { initializeRuntime } from '../runtime.js';

export interface Recorded {
  method: string;
  payload: unknown;
  // Whether the payload argument was given at all.
  withPayload: boolean;
}

export class FakeHost {
  readonly requests: Recorded[] = [];
  readonly answers = new Map<string, (payload: unknown) => unknown>();

  readonly handler = (method: string, ...rest: unknown[]): Promise<unknown> => {
    this.requests.push({ method, payload: rest[0], withPayload: rest.length > 0 });
    const answer = this.answers.get(method);
    try {
      return Promise.resolve(answer ? answer(rest[0]) : null);
    } catch (error) {
      return Promise.reject(error);
    }
  };

  // The one handler of the test module's runtime (installed once: the
  // runtime refuses another one).
  static installed(): FakeHost {
    const host = new FakeHost();
    initializeRuntime(host.handler);
    return host;
  }

  reset(): void {
    this.requests.length = 0;
    this.answers.clear();
  }
}
