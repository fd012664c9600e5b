import type { Metrics } from "../core/metrics";
import type { Budget } from "./frames";
import { PEER_FRAMES } from "./peer-frames";

/**
 * Fixed windows by category (a frame type, or a window several types share),
 * from the frame definitions' `rate`: most frames per peer in one 1000 ms window.
 */
export const RATE_LIMITS: Readonly<Record<string, number>> = Object.fromEntries(
  PEER_FRAMES.flatMap((d) => (d.rate ? [[d.rate.window ?? d.type, d.rate.perWindow] as const] : [])),
);

export type RateBudget = Budget;

/** Token buckets by frame type, from the frame definitions' `budget`. */
export const RATE_BUDGETS: Readonly<Record<string, RateBudget>> = Object.fromEntries(
  PEER_FRAMES.flatMap((d) => (d.budget ? [[d.type, d.budget] as const] : [])),
);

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
    const budget = Object.hasOwn(RATE_BUDGETS, category) ? RATE_BUDGETS[category] : undefined;
    if (budget) return this.allowBudget(peerId, budget, category);
    const max = Object.hasOwn(RATE_LIMITS, category) ? RATE_LIMITS[category] : undefined;
    if (max === undefined) return true;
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
      const category = key.slice(key.lastIndexOf(":") + 1);
      const budget = Object.hasOwn(RATE_BUDGETS, category) ? RATE_BUDGETS[category] : undefined;
      if (!budget || bucket.tokens + ((now - bucket.at) / 1000) * budget.perSecond >= budget.burst)
        this.buckets.delete(key);
    }
  }
}
