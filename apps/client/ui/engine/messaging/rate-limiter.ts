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

export const RATE_WINDOW_MS = 1000;
const HOUSEKEEPING_THRESHOLD = 500;
const STALE_WINDOW_MS = 60_000;

/** Fixed-window counting per "<peerId>:<category>"; bounded without timers. */
export class PeerRateLimiter {
  readonly windows = new Map<string, { windowStart: number; count: number }>();

  constructor(
    private readonly metrics: Pick<Metrics, "increment">,
    private readonly now: () => number = Date.now,
  ) {}

  allowRate(peerId: string, category: string): boolean {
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
}
