// The splash page's behaviour: it follows the platform's start on its status
// line and is the page that asks for the start. The only state is what is on
// screen: the status text and the class "failed" on the body, which, once
// set, stays (later events change the text, not the look).

import { errorText, type ShellBridge } from '../shell/bridge';
import { asLifecycleEvent, LIFECYCLE_EVENT, statusText } from './lifecycle';

export const START_COMMAND = 'start_system';
export const CLOSE_COMMAND = 'close_startup_failure';

export interface SplashPage {
  document: Document;
  // Asked for once; a page without the bridge fails the subscription.
  bridge: () => ShellBridge;
  console: Pick<Console, 'error'>;
  // Resolves once the page's first frame is on screen (firstFrame by
  // default).
  painted?: () => Promise<void>;
}

// How long the start waits for the first frame: a window the user has
// minimised or moved to another workspace before it painted gets no frames,
// and its start must not wait for the user to look at it.
export const FIRST_FRAME_BOUND_MS = 1000;

// The frame after the first one has begun: by then the first is on screen.
// A page that is not on screen has no frames, so this resolves after
// `bound` milliseconds at the latest.
export function firstFrame(bound: number = FIRST_FRAME_BOUND_MS): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, bound);
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        clearTimeout(timer);
        resolve();
      }),
    );
  });
}

function elements(document: Document) {
  const status = document.getElementById('status');
  const close = document.getElementById('close');
  if (!status || !close) {
    throw new Error('the splash page lacks its status line or its Close button');
  }
  return { status, close };
}

// Runs the start: subscribe (and wait until the subscription is in place, so
// that no event of the start is missed), arm the Close button, wait until
// the page is on screen, then ask for the start: a quick start hands over
// to the main window at once, and the splash is then seen painted, never as
// its bare ground. (A splash that is not shown never asks: the program
// starts without it, and the page asks once it is shown for a failure.)
// Resolves once `start_system` has answered or a step failed.
export async function startSplash(page: SplashPage): Promise<void> {
  const { document, console } = page;
  const { status, close } = elements(document);
  try {
    const bridge = page.bridge();
    await bridge.listen(LIFECYCLE_EVENT, (payload: unknown) => {
      const event = asLifecycleEvent(payload);
      status.textContent = statusText(event);
      if (event.kind === 'failed') {
        document.body.classList.add('failed');
      }
    });
    close.addEventListener('click', () => {
      bridge.invoke(CLOSE_COMMAND).catch((error: unknown) => {
        console.error('Failed to close after startup error', error);
      });
    });
    await (page.painted ?? firstFrame)();
    await bridge.invoke(START_COMMAND);
  } catch (error) {
    console.error('Splash startup failed', error);
    status.textContent = `Startup failed: ${errorText(error)}`;
  }
}
