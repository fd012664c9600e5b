import { ChangeNotifier } from "../change-notifier";
import type { CommandBridge } from "../core/bridge";
import type { Logger } from "../core/logger";
import type { Metrics } from "../core/metrics";
import { isUlid } from "../core/random";
import type { TimerHandle, Timers } from "../core/timers";

/** Ids in one `db_mark_delivered_batch` (the core takes at most 5000). */
export const MARK_BATCH_IDS = 1000;
export const MARK_BATCH_COMMAND = "db_mark_delivered_batch"; // {ids, status} → number of marks that rose

/** How often a batch is tried, and the pause before attempt n + 1 (n times `stepMs`). */
export interface RetryPolicy {
  attempts: number;
  stepMs: number;
}

const LABELS: Readonly<Record<number, string>> = { 1: "sent", 2: "delivered", 3: "read" };

/**
 * Writes delivery marks to the store in batches. Marks made in one turn (a
 * queue of thousands flushed when a link opens, a receipt naming a thousand
 * ids) are written together on the next turn of `timers`, one command per
 * status and `MARK_BATCH_IDS` ids, instead of one command per message: the
 * host refuses requests past a few thousand waiting, and a refused mark is
 * a message that shows as undelivered after a restart.
 *
 * A failed batch is tried again as a new message's write is (`retry`);
 * after the last attempt it is logged and counted
 * ("messages.mark_persist_failed"), never dropped unseen. Marks only rise in
 * the store, so batches may land in any order.
 */
export class MarkWriter {
  /** Notified whenever `pending()` may have fallen. */
  readonly changes = new ChangeNotifier();
  /** Id → the highest status waiting for the next batch. */
  private waiting = new Map<string, number>();
  private timer: TimerHandle | null = null;
  /** Batches pausing before their next attempt: the pause's timer → its end. */
  private readonly pauses = new Map<TimerHandle, () => void>();
  /** Marks in batches still being written, retries included. */
  private writing = 0;
  /** Bumped by `clear`, so that batches still retrying stop. */
  private generation = 0;
  private disposed = false;

  constructor(
    private readonly bridge: CommandBridge,
    private readonly timers: Timers,
    private readonly log: Logger,
    private readonly metrics: Metrics,
    private readonly retry: RetryPolicy,
  ) {}

  /** Queues `status` for `id` (the higher one wins); ids that are no message ids are never stored. */
  add(id: string, status: number): void {
    if (!isUlid(id)) return;
    const old = this.waiting.get(id);
    if (old !== undefined && old >= status) return;
    this.waiting.set(id, status);
    if (this.timer === null && !this.disposed) this.timer = this.timers.setTimeout(() => this.flush(), 0);
  }

  /** Marks not yet stored: waiting for their batch or in one being written. */
  pending(): number {
    return this.waiting.size + this.writing;
  }

  /** Forgets every mark not yet stored (the messages are gone). */
  clear(): void {
    this.generation += 1;
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
    this.waiting = new Map();
    this.writing = 0;
    this.endPauses();
    this.changes.notify();
  }

  /**
   * The session ends: waiting marks go out now, and a batch pausing between
   * attempts makes its next one at once; a batch that fails from here on is
   * not tried again, and is logged and counted.
   */
  dispose(): void {
    this.flush();
    this.disposed = true;
    this.endPauses();
  }

  /** Ends every pause now; each batch then sees why (cleared, or disposed). */
  private endPauses(): void {
    const ends = [...this.pauses];
    this.pauses.clear();
    for (const [handle, end] of ends) {
      this.timers.clearTimeout(handle);
      end();
    }
  }

  /** Issues the waiting marks now, one batch per status and `MARK_BATCH_IDS` ids. */
  flush(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
    const byStatus = new Map<number, string[]>();
    for (const [id, status] of this.waiting) {
      let ids = byStatus.get(status);
      if (!ids) byStatus.set(status, (ids = []));
      ids.push(id);
    }
    this.waiting = new Map();
    for (const [status, ids] of byStatus) {
      for (let i = 0; i < ids.length; i += MARK_BATCH_IDS) void this.write(ids.slice(i, i + MARK_BATCH_IDS), status);
    }
  }

  private async write(ids: string[], status: number): Promise<void> {
    const generation = this.generation;
    const stale = () => this.generation !== generation;
    const what = `${ids.length} ${LABELS[status] ?? `status ${status}`} marks`;
    this.writing += ids.length;
    try {
      for (let attempt = 1; ; attempt++) {
        try {
          await this.bridge.call(MARK_BATCH_COMMAND, { ids, status });
          return;
        } catch (e) {
          if (stale()) return;
          const { attempts, stepMs } = this.retry;
          if (attempt >= attempts || this.disposed) {
            this.log.error(`failed to persist ${what} after ${attempt} attempt${attempt > 1 ? "s" : ""}:`, e);
            this.metrics.increment("messages.mark_persist_failed", ids.length);
            return;
          }
          this.log.warn(`persist of ${what} failed (attempt ${attempt}/${attempts}), retrying:`, e);
          await this.pause(attempt * stepMs);
          if (stale()) return;
        }
      }
    } finally {
      if (!stale()) {
        this.writing -= ids.length;
        this.changes.notify();
      }
    }
  }

  private pause(ms: number): Promise<void> {
    return new Promise((resolve) => {
      const handle = this.timers.setTimeout(() => {
        this.pauses.delete(handle);
        resolve();
      }, ms);
      this.pauses.set(handle, resolve);
    });
  }
}
