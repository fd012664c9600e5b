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
/**
 * How long after the last gathered frame a peer's receipts count as settled.
 * Pacing by this side's clock cannot keep frames apart at the other end: a
 * receiver whose page was busy for half a minute takes the frames of that
 * half minute in one of its windows and drops those past 60, and each
 * dropped frame is up to 1000 messages left "sent". So once a burst is over,
 * the peer is told again, in a form its limits take whole, what this side
 * holds (see `settled`).
 */
export const RECEIPTS_SETTLE_MS = 2000;
/** Frames of one burst below which none is at risk (half of what a receiver takes in a window). */
export const RECEIPTS_SETTLE_FRAMES = 30;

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
 * "sent"). A frame the link refuses keeps its ids for the next one; the
 * ids still waiting when the link closes are confirmed by the next
 * link's history sync (the peer's request lists what this side holds).
 */
export class ReceiptBudget {
  private readonly peers = new Map<string, PeerBudget>();
  /** Peers whose gathered receipts went out, until they count as settled. */
  private readonly settling = new Map<string, TimerHandle>();
  /** Frames sent to each peer since its receipts last settled. */
  private readonly frames = new Map<string, number>();

  constructor(
    private readonly timers: Timers,
    /**
     * Sends one receipt frame; the budget has been charged for it. False when
     * the link did not take it: its ids wait for the next frame instead.
     */
    private readonly send: (peerId: string, ids: string[]) => boolean,
    /**
     * Called once a peer's gathered receipts have all gone out and
     * `RECEIPTS_SETTLE_MS` passed without more, after a burst of at least
     * `RECEIPTS_SETTLE_FRAMES` frames: some may have been dropped by the
     * peer's rate limit.
     */
    private readonly settled: (peerId: string) => void = () => {},
    private readonly burst = RECEIPT_BURST,
    private readonly perSecond = RECEIPTS_PER_SECOND,
  ) {}

  /** Confirms `id` to `peerId`: now if the budget allows, else with the next gathered frame. */
  add(peerId: string, id: string): void {
    const budget = this.budgetOf(peerId);
    if (budget.gathered.length === 0 && this.take(budget) && this.sent(peerId, [id])) return;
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
    const settling = this.settling.get(peerId);
    if (settling !== undefined) this.timers.clearTimeout(settling);
    this.settling.delete(peerId);
    this.frames.delete(peerId);
  }

  dispose(): void {
    for (const peerId of new Set([...this.peers.keys(), ...this.settling.keys()])) this.drop(peerId);
  }

  private budgetOf(peerId: string): PeerBudget {
    let budget = this.peers.get(peerId);
    if (!budget) {
      // A full budget again: the last burst is over, and was too short to settle.
      if (!this.settling.has(peerId)) this.frames.delete(peerId);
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
      if (this.sent(peerId, ids)) continue;
      // A refused frame is not a lost receipt: it goes again with the next token.
      budget.gathered.unshift(...ids);
      break;
    }
    if (budget.gathered.length > 0) return this.schedule(peerId, budget);
    if (budget.tokens >= this.burst) this.peers.delete(peerId);
    if ((this.frames.get(peerId) ?? 0) >= RECEIPTS_SETTLE_FRAMES) this.settleLater(peerId);
  }

  /** Sends a frame and counts it towards the peer's burst; false when the link refused it. */
  private sent(peerId: string, ids: string[]): boolean {
    if (!this.send(peerId, ids)) return false;
    this.frames.set(peerId, (this.frames.get(peerId) ?? 0) + 1);
    return true;
  }

  /** (Re)starts the peer's settle timer: a burst ends once no gathered frame has gone out for a while. */
  private settleLater(peerId: string): void {
    const previous = this.settling.get(peerId);
    if (previous !== undefined) this.timers.clearTimeout(previous);
    this.settling.set(
      peerId,
      this.timers.setTimeout(() => {
        this.settling.delete(peerId);
        this.frames.delete(peerId);
        this.settled(peerId);
      }, RECEIPTS_SETTLE_MS),
    );
  }
}
