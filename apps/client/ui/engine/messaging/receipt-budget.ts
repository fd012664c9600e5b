import type { TimerHandle, Timers } from "../core/timers";
import { MAX_RECEIPT_IDS } from "./envelope";

/**
 * Receipt frames a peer is sent: a burst of this many at once, then this many
 * a second. A receiver takes at most 60 receipt frames a second from one peer,
 * counted in fixed windows of its own clock as it handles them, and drops the
 * rest unseen: a message whose receipt is dropped stays "sent" for good. A
 * receiver busy with a flood (its queue of thousands going out when the link
 * opens) handles the frames of several seconds in one, so the refill is slow:
 * a flood would have to last 25 s to bring 60 frames, while each frame, once
 * the burst is spent, carries every id gathered meanwhile (up to 1000).
 */
export const RECEIPT_BURST = 10;
export const RECEIPTS_PER_SECOND = 2;

/** Splits an id list into receipt-sized lists; receivers drop a longer one whole. */
export function chunkIds(ids: readonly string[], size = MAX_RECEIPT_IDS): string[][] {
  const out: string[][] = [];
  for (let i = 0; i < ids.length; i += size) out.push(ids.slice(i, i + size));
  return out;
}

interface PeerBudget {
  tokens: number;
  /** When `tokens` was last brought up to date. */
  at: number;
  /** Ids waiting for a token, in arrival order. */
  gathered: string[];
  timer: TimerHandle | null;
}

/**
 * Sends receipts to each peer at once while that peer's budget lasts; past
 * it, ids are gathered and go out together, in lists of at most 1000 ids, as
 * soon as the budget allows another frame. So a single message is confirmed
 * without delay, and a burst of any size reaches the receiver within its
 * limit instead of losing receipts (a message whose receipt is lost stays
 * "sent").
 */
export class ReceiptBudget {
  private readonly peers = new Map<string, PeerBudget>();

  constructor(
    private readonly timers: Timers,
    /** Sends one receipt frame; the budget has been charged for it. */
    private readonly send: (peerId: string, ids: string[]) => void,
    private readonly burst = RECEIPT_BURST,
    private readonly perSecond = RECEIPTS_PER_SECOND,
  ) {}

  /** Confirms `id` to `peerId`: now if the budget allows, else with the next gathered frame. */
  add(peerId: string, id: string): void {
    const budget = this.budgetOf(peerId);
    if (budget.gathered.length === 0 && this.take(budget)) {
      this.send(peerId, [id]);
      return;
    }
    budget.gathered.push(id);
    this.schedule(peerId, budget);
  }

  /** Ids gathered for the peer and not sent yet. */
  waiting(peerId: string): number {
    return this.peers.get(peerId)?.gathered.length ?? 0;
  }

  /** Forgets the peer's gathered ids and budget (its link closed). */
  drop(peerId: string): void {
    const budget = this.peers.get(peerId);
    if (budget?.timer != null) this.timers.clearTimeout(budget.timer);
    this.peers.delete(peerId);
  }

  dispose(): void {
    for (const peerId of [...this.peers.keys()]) this.drop(peerId);
  }

  private budgetOf(peerId: string): PeerBudget {
    let budget = this.peers.get(peerId);
    if (!budget) {
      budget = { tokens: this.burst, at: this.timers.now(), gathered: [], timer: null };
      this.peers.set(peerId, budget);
    }
    return budget;
  }

  private refill(budget: PeerBudget): void {
    const now = this.timers.now();
    budget.tokens = Math.min(this.burst, budget.tokens + ((now - budget.at) * this.perSecond) / 1000);
    budget.at = now;
  }

  private take(budget: PeerBudget): boolean {
    this.refill(budget);
    if (budget.tokens < 1) return false;
    budget.tokens -= 1;
    return true;
  }

  private schedule(peerId: string, budget: PeerBudget): void {
    if (budget.timer !== null) return;
    this.refill(budget);
    const wait = Math.max(0, Math.ceil(((1 - budget.tokens) * 1000) / this.perSecond));
    budget.timer = this.timers.setTimeout(() => {
      budget.timer = null;
      if (this.peers.get(peerId) !== budget) return;
      this.release(peerId, budget);
    }, wait);
  }

  /** Sends as many gathered lists as the budget allows; the rest waits for the next token. */
  private release(peerId: string, budget: PeerBudget): void {
    while (budget.gathered.length > 0 && this.take(budget)) {
      const ids = budget.gathered.splice(0, MAX_RECEIPT_IDS);
      this.send(peerId, ids);
    }
    if (budget.gathered.length > 0) this.schedule(peerId, budget);
    else if (budget.tokens >= this.burst) this.peers.delete(peerId);
  }
}
