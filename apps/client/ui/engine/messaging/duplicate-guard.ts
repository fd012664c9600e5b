export const DUPLICATE_WINDOW_MS = 300_000;
const HOUSEKEEPING_THRESHOLD = 10_000;
/**
 * Most characters of keys remembered at once. A key can hold a whole body (an
 * edit's), so counting keys alone let a peer make the guard hold gigabytes;
 * past this the oldest keys are forgotten first.
 */
export const MAX_DUPLICATE_KEY_CHARS = 4 << 20;

/**
 * Remembers keys for 300 s from their first sighting; repeats do not extend
 * that time. Bounded without timers, in count and in size.
 */
export class DuplicateGuard {
  readonly seen = new Map<string, number>();
  private chars = 0;

  constructor(private readonly now: () => number = Date.now) {}

  isDuplicate(key: string): boolean {
    const now = this.now();
    const first = this.seen.get(key);
    if (first !== undefined && now - first < DUPLICATE_WINDOW_MS) return true;
    if (first !== undefined) this.forget(key);
    this.seen.set(key, now);
    this.chars += key.length;
    if (this.seen.size > HOUSEKEEPING_THRESHOLD) {
      for (const [k, t] of this.seen) if (now - t > DUPLICATE_WINDOW_MS) this.forget(k);
    }
    // Map order is insertion order: the first keys are the oldest.
    for (const k of this.seen.keys()) {
      if (this.chars <= MAX_DUPLICATE_KEY_CHARS || k === key) break;
      this.forget(k);
    }
    return false;
  }

  /** Characters of the keys remembered now. */
  get size(): number {
    return this.chars;
  }

  private forget(key: string): void {
    if (this.seen.delete(key)) this.chars -= key.length;
  }
}

let clientGuard: DuplicateGuard | null = null;

/** The client-wide guard shared by every handler; lives as long as the page. */
export function engineDuplicateGuard(): DuplicateGuard {
  clientGuard ??= new DuplicateGuard();
  return clientGuard;
}
