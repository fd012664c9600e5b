/** A page's timer id or Node's `Timeout` object; `null` is free to mean "no timer". */
export type TimerHandle = object | number;

/**
 * The clock and timers the engine uses, injected so that tests can drive time
 * (Vitest's fake timers replace the globals that `realTimers` forwards to).
 */
export interface Timers {
  now(): number;
  setTimeout(callback: () => void, ms: number): TimerHandle;
  clearTimeout(handle: TimerHandle): void;
  setInterval(callback: () => void, ms: number): TimerHandle;
  clearInterval(handle: TimerHandle): void;
}

export const realTimers: Timers = {
  now: () => Date.now(),
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
  setInterval: (callback, ms) => globalThis.setInterval(callback, ms),
  clearInterval: (handle) => globalThis.clearInterval(handle as ReturnType<typeof setInterval>),
};

/** Runs a task at the next idle moment; returns its cancellation. */
export type IdleScheduler = (task: () => void) => () => void;

/** The longest a task waits for an idle moment. */
export const IDLE_DEADLINE_MS = 200;

/**
 * Runs tasks in the page's idle time, but no later than `deadlineMs`: on a
 * busy page (a loaded machine, an animation) an idle moment may not come for
 * many seconds, and what waits for one — a message body to show, an
 * eviction — must still happen. Without idle callbacks, the next turn of
 * `timers`.
 */
export function idleScheduler(timers: Timers = realTimers, deadlineMs = IDLE_DEADLINE_MS): IdleScheduler {
  const page = globalThis as {
    requestIdleCallback?: (callback: () => void, options?: { timeout: number }) => number;
    cancelIdleCallback?: (handle: number) => void;
  };
  const { requestIdleCallback: request, cancelIdleCallback: cancel } = page;
  if (typeof request === "function" && typeof cancel === "function") {
    return (task) => {
      const handle = request.call(globalThis, task, { timeout: deadlineMs });
      return () => cancel.call(globalThis, handle);
    };
  }
  return (task) => {
    const handle = timers.setTimeout(task, 0);
    return () => timers.clearTimeout(handle);
  };
}
