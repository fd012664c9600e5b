import { ChangeNotifier } from "../change-notifier";
import type { CommandBridge } from "./bridge";
import type { Timers } from "./timers";

/**
 * A command bridge that knows how many core commands are still in flight, so
 * that a relaunch can wait for the store writes the page has issued. Shell
 * plugin calls ("plugin:...", the updater among them) are not counted: they
 * are what waits.
 */
export class TrackedBridge implements CommandBridge {
  readonly changes = new ChangeNotifier();
  private inFlightCount = 0;

  constructor(private readonly inner: CommandBridge) {}

  get inFlight(): number {
    return this.inFlightCount;
  }

  onConnectionLost(listener: () => void): () => void {
    return this.inner.onConnectionLost?.(listener) ?? (() => {});
  }

  call(command: string, args?: object): Promise<unknown> {
    if (command.startsWith("plugin:")) return this.inner.call(command, args);
    this.inFlightCount += 1;
    this.changes.notify();
    const done = () => {
      this.inFlightCount -= 1;
      this.changes.notify();
    };
    let pending: Promise<unknown>;
    try {
      pending = this.inner.call(command, args);
    } catch (error) {
      done();
      throw error;
    }
    return pending.finally(done);
  }

  /**
   * Resolves true once `idle()` holds (checked now and after every change of
   * `sources`), or false after `timeoutMs`.
   */
  static waitUntil(
    idle: () => boolean,
    sources: Array<Pick<ChangeNotifier, "subscribe">>,
    timers: Timers,
    timeoutMs: number,
  ): Promise<boolean> {
    if (idle()) return Promise.resolve(true);
    return new Promise((resolve) => {
      const stops: Array<() => void> = [];
      const finish = (value: boolean) => {
        for (const stop of stops.splice(0)) stop();
        resolve(value);
      };
      const timer = timers.setTimeout(() => finish(false), timeoutMs);
      stops.push(() => timers.clearTimeout(timer));
      for (const source of sources) {
        stops.push(
          source.subscribe(() => {
            if (idle()) finish(true);
          }),
        );
      }
    });
  }
}
