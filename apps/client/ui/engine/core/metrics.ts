import { ChangeNotifier } from "../change-notifier";
import { PrefKey, type PreferenceStore } from "./preferences";
import type { Timers } from "./timers";

export type MetricName =
  | "messages.received"
  | "messages.sent"
  | "messages.persist_failed"
  | "messages.mark_persist_failed"
  | "webrtc.rejected"
  | "webrtc.rate_limited"
  | "connections.opened"
  | "connections.closed"
  | "crypto.key_exchanges"
  | "crypto.key_exchange_rejected"
  | "crypto.key_warnings";

export const METRICS_FLUSH_INTERVAL_MS = 300_000;

/** Named in-memory counters, kept across restarts in "tarnwick:metrics". */
export class Metrics {
  readonly changes = new ChangeNotifier();
  private readonly counts = new Map<string, number>();

  constructor(private readonly prefs: PreferenceStore) {}

  /** Loads the stored [name, count] pairs; malformed pairs and values are skipped. */
  load(): void {
    let parsed: unknown;
    try {
      const raw = this.prefs.get(PrefKey.Metrics);
      if (raw === null) return;
      parsed = JSON.parse(raw);
    } catch {
      return;
    }
    if (!Array.isArray(parsed)) return;
    for (const entry of parsed) {
      if (!Array.isArray(entry)) continue;
      const [name, count] = entry as unknown[];
      if (typeof name === "string" && typeof count === "number") this.counts.set(name, count);
    }
  }

  save(): void {
    this.prefs.set(PrefKey.Metrics, JSON.stringify([...this.counts.entries()]));
  }

  increment(name: MetricName, amount = 1): void {
    this.counts.set(name, (this.counts.get(name) ?? 0) + amount);
    this.changes.notify();
  }

  get(name: string): number {
    return this.counts.get(name) ?? 0;
  }

  snapshot(): ReadonlyMap<string, number> {
    return new Map(this.counts);
  }

  /**
   * Writes the counters every 300 s and, when a page is given, when it
   * unloads. Returns the function that stops both.
   */
  startPersisting(timers: Timers, page?: Pick<EventTarget, "addEventListener" | "removeEventListener">): () => void {
    const flush = () => this.save();
    const interval = timers.setInterval(flush, METRICS_FLUSH_INTERVAL_MS);
    page?.addEventListener("beforeunload", flush);
    return () => {
      timers.clearInterval(interval);
      page?.removeEventListener("beforeunload", flush);
    };
  }
}
