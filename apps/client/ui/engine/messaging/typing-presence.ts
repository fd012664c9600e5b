import { ChangeNotifier } from "../change-notifier";
import type { Logger } from "../core/logger";
import type { TimerHandle, Timers } from "../core/timers";

export const TYPING_TIMEOUT_MS = 3000;
export const PRESENCE_IDLE_MS = 300_000;
export const PRESENCE_CHECK_MS = 30_000;
export const MAX_PEER_PRESENCE = 500;
export const ACTIVITY_EVENTS = ["mousemove", "mousedown", "keydown", "touchstart", "scroll", "focus"] as const;

export type PresenceStatus = "online" | "away";
export type PeerPresence = PresenceStatus | "offline";

/** Which remote peers are typing; each true signal expires after `timeoutMs`. */
export class TypingTracker {
  private readonly typingPeers = new Set<string>();
  private readonly timers = new Map<string, TimerHandle>();

  constructor(
    private readonly onChanged: (peers: Set<string>) => void,
    private readonly clock: Timers,
    private readonly timeoutMs = TYPING_TIMEOUT_MS,
  ) {}

  getTypingPeers(): Set<string> {
    return new Set(this.typingPeers);
  }

  handleTyping(peerId: string, isTyping: boolean): void {
    this.cancel(peerId);
    if (isTyping) {
      this.typingPeers.add(peerId);
      this.timers.set(
        peerId,
        this.clock.setTimeout(() => {
          this.timers.delete(peerId);
          this.typingPeers.delete(peerId);
          this.onChanged(this.getTypingPeers());
        }, this.timeoutMs),
      );
    } else {
      this.typingPeers.delete(peerId);
    }
    this.onChanged(this.getTypingPeers());
  }

  /** The peer's link closed. */
  clearPeer(peerId: string): void {
    this.cancel(peerId);
    if (this.typingPeers.delete(peerId)) this.onChanged(this.getTypingPeers());
  }

  /** Engine shutdown: cancels every timer without reporting. */
  destroy(): void {
    for (const handle of this.timers.values()) this.clock.clearTimeout(handle);
    this.timers.clear();
    this.typingPeers.clear();
  }

  private cancel(peerId: string): void {
    const handle = this.timers.get(peerId);
    if (handle !== undefined) this.clock.clearTimeout(handle);
    this.timers.delete(peerId);
  }
}

export type ActivitySource = Pick<EventTarget, "addEventListener" | "removeEventListener">;

/** The local status (online until 300 s without activity) and the statuses peers announce. */
export class PresenceTracker {
  readonly localChanges = new ChangeNotifier();
  readonly peerChanges = new ChangeNotifier();
  private status: PresenceStatus = "online";
  private lastActivity: number;
  private readonly peers = new Map<string, PresenceStatus>();
  private running = false;

  constructor(
    private readonly clock: Timers,
    private readonly log: Logger,
  ) {
    this.lastActivity = clock.now();
  }

  localPresence(): PresenceStatus {
    return this.status;
  }

  /** Starts watching activity; returns the stop function (a no-op when already running). */
  startPresenceTracking(page: ActivitySource | null): () => void {
    if (this.running) return () => {};
    this.running = true;
    const onActivity = () => {
      this.lastActivity = this.clock.now();
      if (this.status !== "online") {
        this.status = "online";
        this.localChanges.notify();
      }
    };
    for (const name of ACTIVITY_EVENTS) page?.addEventListener(name, onActivity, { passive: true });
    const check = this.clock.setInterval(() => {
      if (this.clock.now() - this.lastActivity >= PRESENCE_IDLE_MS && this.status === "online") {
        this.status = "away";
        this.localChanges.notify();
        this.log.info("presence: local status → away");
      }
    }, PRESENCE_CHECK_MS);
    return () => {
      for (const name of ACTIVITY_EVENTS) page?.removeEventListener(name, onActivity);
      this.clock.clearInterval(check);
      this.running = false;
    };
  }

  setPeerPresence(peerId: string, status: PresenceStatus): void {
    if (this.peers.get(peerId) === status) return;
    if (!this.peers.has(peerId) && this.peers.size >= MAX_PEER_PRESENCE) {
      const first = this.peers.keys().next().value;
      if (first !== undefined) this.peers.delete(first);
    }
    this.peers.set(peerId, status);
    this.peerChanges.notify();
  }

  clearPeerPresence(peerId: string): void {
    if (this.peers.delete(peerId)) this.peerChanges.notify();
  }

  /** A reachable peer has its announced status, or "online"; any other is "offline". */
  getPeerPresence(peerId: string, reachable: boolean): PeerPresence {
    if (!reachable) return "offline";
    return this.peers.get(peerId) ?? "online";
  }
}
