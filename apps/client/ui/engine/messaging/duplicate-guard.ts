export const DUPLICATE_WINDOW_MS = 300_000;
const HOUSEKEEPING_THRESHOLD = 10_000;

/**
 * Remembers keys for 300 s from their first sighting; repeats do not extend
 * that time. Bounded without timers.
 */
export class DuplicateGuard {
  readonly seen = new Map<string, number>();

  constructor(private readonly now: () => number = Date.now) {}

  isDuplicate(key: string): boolean {
    const now = this.now();
    const first = this.seen.get(key);
    if (first !== undefined && now - first < DUPLICATE_WINDOW_MS) return true;
    this.seen.set(key, now);
    if (this.seen.size > HOUSEKEEPING_THRESHOLD) {
      for (const [k, t] of this.seen) if (now - t > DUPLICATE_WINDOW_MS) this.seen.delete(k);
    }
    return false;
  }
}

let clientGuard: DuplicateGuard | null = null;

/** The client-wide guard shared by every handler; lives as long as the page. */
export function engineDuplicateGuard(): DuplicateGuard {
  clientGuard ??= new DuplicateGuard();
  return clientGuard;
}
