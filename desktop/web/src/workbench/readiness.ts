import { shellBridge } from '../shell/bridge';

export const MAIN_READY_COMMAND = 'main_ready';

// Tells the program that the main window has rendered, so that it may show
// it in place of the splash window. A failure only reaches the console.
export function reportMainReady(bridge = shellBridge, console: Pick<Console, 'error'> = globalThis.console): void {
  Promise.resolve()
    .then(() => bridge().invoke(MAIN_READY_COMMAND))
    .catch((error: unknown) => console.error('Failed to report main window readiness', error));
}
