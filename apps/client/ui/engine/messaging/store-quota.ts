/**
 * What one peer may make this client store in an hour: messages, offers,
 * invites, history. Each frame that persists something is charged its
 * records and its size before it is handled; past either budget the peer's
 * frames are dropped until its hour is over. Rates bound how fast a peer may
 * send; this bounds how much of the disk a stranger can fill, whatever the rate.
 */
export const QUOTA_WINDOW_MS = 3_600_000;
export const MAX_STORED_RECORDS_PER_HOUR = 20_000;
export const MAX_STORED_BYTES_PER_HOUR = 64 << 20;
const HOUSEKEEPING_THRESHOLD = 500;

export class StoreQuota {
  readonly windows = new Map<string, { start: number; records: number; bytes: number }>();

  constructor(private readonly now: () => number = Date.now) {}

  /** Charges `records` and `bytes` to the peer; false (nothing charged) when that would pass its budget. */
  charge(peerId: string, records: number, bytes: number): boolean {
    const now = this.now();
    let w = this.windows.get(peerId);
    if (!w || now - w.start >= QUOTA_WINDOW_MS) {
      w = { start: now, records: 0, bytes: 0 };
      this.windows.set(peerId, w);
      if (this.windows.size > HOUSEKEEPING_THRESHOLD) {
        for (const [k, v] of this.windows) if (now - v.start >= QUOTA_WINDOW_MS) this.windows.delete(k);
      }
    }
    if (w.records + records > MAX_STORED_RECORDS_PER_HOUR || w.bytes + bytes > MAX_STORED_BYTES_PER_HOUR) return false;
    w.records += records;
    w.bytes += bytes;
    return true;
  }
}
