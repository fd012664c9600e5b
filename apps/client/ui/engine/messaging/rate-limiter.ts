import type { Metrics } from "../core/metrics";

export type RateCategory = "typing" | "message-reaction" | "message-read" | "message-delivered" | "call" | "presence";

/** Most messages per peer and category in one 1000 ms window. */
export const RATE_LIMITS: Readonly<Record<RateCategory, number>> = {
  typing: 20,
  "message-reaction": 30,
  "message-read": 60,
  "message-delivered": 60,
  call: 10,
  presence: 10,
};

/**
 * Frames that persist something, or make this side do work that does: each
 * peer may send a burst of them (a flush of messages queued while the link
 * was down), then a steady rate. A frame over its budget is dropped.
 */
export type BudgetCategory =
  | "chat"
  | "message-edit"
  | "message-deleted"
  | "contact-request"
  | "contact-response"
  | "group-invite"
  | "group-member-removed"
  | "group-leave"
  | "key-exchange"
  | "sync-request"
  | "sync-response"
  | "file-offer"
  | "dir-offer"
  | "known-servers";

export interface RateBudget {
  /** Frames a peer may send at once after a quiet spell. */
  burst: number;
  /** Frames per second the budget refills by. */
  perSecond: number;
}

export const RATE_BUDGETS: Readonly<Record<BudgetCategory, RateBudget>> = {
  chat: { burst: 2000, perSecond: 20 },
  "message-edit": { burst: 200, perSecond: 5 },
  "message-deleted": { burst: 200, perSecond: 5 },
  "contact-request": { burst: 5, perSecond: 0.2 },
  "contact-response": { burst: 5, perSecond: 0.2 },
  "group-invite": { burst: 20, perSecond: 0.5 },
  "group-member-removed": { burst: 50, perSecond: 1 },
  "group-leave": { burst: 50, perSecond: 1 },
  "key-exchange": { burst: 5, perSecond: 0.5 },
  // A long history is asked for in runs of 5000 ids, all sent at once.
  "sync-request": { burst: 64, perSecond: 4 },
  "sync-response": { burst: 100, perSecond: 10 },
  "file-offer": { burst: 20, perSecond: 1 },
  "dir-offer": { burst: 10, perSecond: 0.5 },
  "known-servers": { burst: 2, perSecond: 0.1 },
};

export const RATE_WINDOW_MS = 1000;
const HOUSEKEEPING_THRESHOLD = 500;
const STALE_WINDOW_MS = 60_000;

/** Fixed-window counting per "<peerId>:<category>"; bounded without timers. */
export class PeerRateLimiter {
  readonly windows = new Map<string, { windowStart: number; count: number }>();
  /** Token buckets of the budget categories, per "<peerId>:<category>". */
  readonly buckets = new Map<string, { tokens: number; at: number }>();

  constructor(
    private readonly metrics: Pick<Metrics, "increment">,
    private readonly now: () => number = Date.now,
  ) {}

  allowRate(peerId: string, category: string): boolean {
    if (Object.hasOwn(RATE_BUDGETS, category))
      return this.allowBudget(peerId, RATE_BUDGETS[category as BudgetCategory], category);
    if (!Object.hasOwn(RATE_LIMITS, category)) return true;
    const max = RATE_LIMITS[category as RateCategory];
    const key = `${peerId}:${category}`;
    const now = this.now();
    const record = this.windows.get(key);
    if (!record || now - record.windowStart >= RATE_WINDOW_MS) {
      this.windows.set(key, { windowStart: now, count: 1 });
      if (this.windows.size > HOUSEKEEPING_THRESHOLD) {
        for (const [k, r] of this.windows) if (now - r.windowStart > STALE_WINDOW_MS) this.windows.delete(k);
      }
      return true;
    }
    if (record.count >= max) {
      this.metrics.increment("webrtc.rate_limited");
      return false;
    }
    record.count += 1;
    return true;
  }

  private allowBudget(peerId: string, budget: RateBudget, category: string): boolean {
    const key = `${peerId}:${category}`;
    const now = this.now();
    let bucket = this.buckets.get(key);
    if (!bucket) {
      bucket = { tokens: budget.burst, at: now };
      this.buckets.set(key, bucket);
      if (this.buckets.size > HOUSEKEEPING_THRESHOLD) this.sweepBuckets(now);
    } else {
      bucket.tokens = Math.min(budget.burst, bucket.tokens + ((now - bucket.at) / 1000) * budget.perSecond);
      bucket.at = now;
    }
    if (bucket.tokens < 1) {
      this.metrics.increment("webrtc.rate_limited");
      return false;
    }
    bucket.tokens -= 1;
    return true;
  }

  /** Drops the buckets that have refilled completely: they are the same as none. */
  private sweepBuckets(now: number): void {
    for (const [key, bucket] of this.buckets) {
      const category = key.slice(key.lastIndexOf(":") + 1) as BudgetCategory;
      const budget = RATE_BUDGETS[category];
      if (bucket.tokens + ((now - bucket.at) / 1000) * budget.perSecond >= budget.burst) this.buckets.delete(key);
    }
  }
}
