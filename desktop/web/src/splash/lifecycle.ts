// The subsystem supervisor's lifecycle events, as they reach the splash
// window on the event channel "system://lifecycle", and the status line each
// one shows.

export const LIFECYCLE_EVENT = 'system://lifecycle';

export interface LifecycleEvent {
  kind: string;
  subsystemCount?: number;
  subsystemId?: string;
  processId?: number;
  message?: string;
}

// Keys a kind does not carry read as JavaScript's template literals read
// them ("undefined"): the supervisor sends each kind with its own keys.
export function statusText(event: LifecycleEvent): string {
  switch (event.kind) {
    case 'starting':
      return `Starting platform (${event.subsystemCount} subsystems)…`;
    case 'subsystemStarting':
      return `Starting ${event.subsystemId}…`;
    case 'subsystemRunning':
      return `${event.subsystemId} is ready (process ${event.processId})`;
    case 'subsystemOutput':
      return `${event.subsystemId}: ${event.message}`;
    case 'subsystemFailed':
      return `${event.subsystemId} failed to start: ${event.message}`;
    case 'subsystemStopping':
      return `Stopping ${event.subsystemId}…`;
    case 'running':
      return 'Platform ready';
    case 'failed':
      return `Platform startup failed: ${event.message}`;
    case 'stopping':
      return 'Stopping platform…';
    case 'subsystemStopped':
      return `${event.subsystemId} stopped`;
    case 'stopped':
      return 'Platform stopped';
    default:
      return 'Starting platform…';
  }
}

// A payload that is not an object is an event of no known kind.
export function asLifecycleEvent(payload: unknown): LifecycleEvent {
  if (payload !== null && typeof payload === 'object' && !Array.isArray(payload)) {
    return payload as LifecycleEvent;
  }
  return { kind: '' };
}
