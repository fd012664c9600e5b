import { ChangeNotifier } from "../change-notifier";
import type { ContactBook } from "../contacts/contact-book";
import { short8 } from "../core/format";
import type { Logger } from "../core/logger";
import { newUlid } from "../core/random";
import type { GroupsModule, MembershipEvent } from "../groups/groups";
import type { ConversationCache } from "../messaging/conversation-cache";
import type { KeyPinning, KeyWarning } from "../messaging/key-pinning";
import type { ModuleRegistry, SessionContext, SessionModule } from "../transport/session-module";
import { blockListFrame, MAX_BLOCK_DECISIONS_PER_FRAME } from "./trust-frames";

/**
 * Where trust decisions live: in the preferences of the data directory. They
 * are read synchronously when the session starts, so a block is in force
 * before the relay's first peer list asks for links; the store would need a
 * table of its own for a handful of ids. Blocks and unblocks reach the
 * identity's other devices by a frame of their own on the device links.
 */
export const TrustPref = {
  Blocked: "tarnwick:blocked-peers",
  AcceptedRequests: "tarnwick:accepted-requests",
  Verified: "tarnwick:verified-keys",
  Timeline: "tarnwick:timeline-events",
  Devices: "tarnwick:own-devices",
  /** Peer → when it was unblocked: an unblock must win over an older block another device still holds. */
  Unblocked: "tarnwick:unblocked-peers",
} as const;

/** Unblocks remembered for the devices to agree on; past this the oldest are forgotten. */
export const MAX_REMEMBERED_UNBLOCKS = 1024;
/** Peers another device of this identity may add to the blocked list. */
export const MAX_BLOCKED_PEERS = 4096;

/** A block or an unblock, as the devices of this identity hand it to each other. */
export interface BlockDecision {
  peerId: string;
  blocked: boolean;
  at: number;
  name: string;
}

/** Events kept per conversation; the oldest go first. */
export const MAX_EVENTS_PER_CONVERSATION = 200;
/** Devices of the identity remembered. */
export const MAX_REMEMBERED_DEVICES = 64;

export type TimelineKind =
  | "safety-number-changed"
  | "verification-cleared"
  | "group-created"
  | "member-added"
  | "member-removed"
  | "member-left"
  | "group-key-rotated"
  | "you-were-removed";

/** A line in a conversation's timeline that no one wrote: something that happened to it. */
export interface TimelineEvent {
  /** A ULID of the event's time, so it sorts among the messages. */
  id: string;
  conversation: string;
  kind: TimelineKind;
  text: string;
  at: number;
  /** What the event is about, when it says more than its kind (a changed key: the new key). */
  detail?: string;
}

export interface BlockedPeer {
  peerId: string;
  name: string;
  at: number;
}

/** A device of this identity, as this device has seen it (ms). */
export interface SeenDevice {
  deviceId: string;
  firstSeen: number;
  lastSeen: number;
  /** It proved the identity on a link to this device; until then only the relay says it exists. */
  proven: boolean;
}

/** A device seen for the first time while this one runs, until the user dismisses the notice. */
export interface NewDeviceNotice {
  deviceId: string;
  at: number;
  /** Whether it has proven the identity to this device yet (a relay can list devices that are not there). */
  proven: boolean;
}

export interface TrustDeps {
  keys: KeyPinning;
  cache: ConversationCache;
  contacts?: ContactBook;
  /** Whether the id names a group (never a direct conversation). */
  isGroup?: (id: string) => boolean;
  /** Whose membership changes go into the groups' timelines. */
  groups?: Pick<GroupsModule, "onMembership">;
}

/** Names compared the way a reader compares them: case, width and surrounding space do not tell them apart. */
export function sameName(a: string, b: string): boolean {
  const norm = (s: string) => s.normalize("NFKC").trim().replace(/\s+/g, " ").toLocaleLowerCase();
  const x = norm(a);
  return x !== "" && x === norm(b);
}

function readJson(ctx: SessionContext, key: string): unknown {
  const raw = ctx.prefs.get(key);
  if (raw === null) return null;
  try {
    return JSON.parse(raw) as unknown;
  } catch {
    return null;
  }
}

const isRecord = (x: unknown): x is Record<string, unknown> => typeof x === "object" && x !== null && !Array.isArray(x);

/**
 * The user's trust decisions about other peers: who is blocked, which
 * strangers' first messages were accepted, which safety numbers were
 * verified, what happened to each conversation (key changes, membership),
 * and which devices of this identity have been seen.
 *
 * A blocked peer gets no link (the session neither offers nor answers, and
 * drops anything it sends), so it reaches this side with no message, request
 * or deposit. A direct conversation that only the other side has written to,
 * with someone who is not a contact, is a message request until the user
 * accepts it or writes back.
 */
export class TrustModule implements SessionModule {
  readonly name = "trust";
  readonly changes = new ChangeNotifier();
  private ctx!: SessionContext;
  private log!: Logger;
  private blocked = new Map<string, BlockedPeer>();
  /** Peer → when the user unblocked it (on any device of this identity). */
  private unblocked = new Map<string, number>();
  private accepted = new Set<string>();
  /** Peer → the key that was verified. */
  private verified = new Map<string, string>();
  private events = new Map<string, TimelineEvent[]>();
  private devices = new Map<string, SeenDevice>();
  private notices: NewDeviceNotice[] = [];
  private readonly blockListeners = new Set<(peerId: string, blocked: boolean) => void>();
  private requestsMemo: { version: string; ids: string[] } | null = null;
  /** True until the first list of devices on a device that never had one: those are not announced. */
  private baseline = false;

  constructor(private readonly deps: TrustDeps) {}

  register(r: ModuleRegistry): void {
    this.ctx = r.context;
    this.log = r.context.loggers.get("tofu");
    this.load();
    r.refuseLinks((peerId) => this.blocked.has(peerId));
    // The devices of this identity block together: each decision goes to the
    // others at once, and the whole list once a device proves the identity on
    // its link (before that link replicates anything), so one that was away
    // catches up.
    r.handle(blockListFrame, (c, from, m) => this.adoptDecisions(m.decisions, c.linkKey ?? from));
    r.onOwnDevices((event) => {
      if ("listed" in event) {
        for (const deviceId of event.listed) this.deviceSeen(deviceId, false);
        // The devices there at this device's first listing were there before it.
        this.baseline = false;
        this.saveDevices();
      } else {
        this.deviceSeen(event.proven, true);
        const device = event.proven;
        this.shareDecisions(
          this.decisions(),
          this.ownDeviceLinks().filter((key) => key.endsWith(`/${device}`)),
        );
      }
    });
    r.onTeardown(this.deps.keys.onKeyChanged((peerId, warning) => this.keyChanged(peerId, warning)));
    if (this.deps.groups) r.onTeardown(this.deps.groups.onMembership((e) => this.membershipChanged(e)));
    r.onTeardown(() => this.blockListeners.clear());
  }

  // ---- blocking -------------------------------------------------------------------

  isBlocked(peerId: string): boolean {
    return this.blocked.has(peerId);
  }

  blockedPeers(): readonly BlockedPeer[] {
    return [...this.blocked.values()];
  }

  /** Hears every block and unblock; returns the function that stops it. */
  onBlockedChange(listener: (peerId: string, blocked: boolean) => void): () => void {
    this.blockListeners.add(listener);
    return () => this.blockListeners.delete(listener);
  }

  /** Blocks the peer: its link ends at once and none is made again, here and on the identity's other devices. */
  block(peerId: string, name = ""): void {
    const local = this.ctx.identity()?.public_key;
    if (peerId === local || this.blocked.has(peerId)) return;
    const at = this.ctx.timers.now();
    this.applyBlock(peerId, name, at);
    this.saveDecisions();
    this.shareDecisions([{ peerId, blocked: true, at, name }]);
    this.changes.notify();
  }

  unblock(peerId: string): void {
    if (!this.blocked.has(peerId)) return;
    const at = this.ctx.timers.now();
    this.applyUnblock(peerId, at);
    this.saveDecisions();
    this.shareDecisions([{ peerId, blocked: false, at, name: "" }]);
    this.changes.notify();
  }

  private applyBlock(peerId: string, name: string, at: number): void {
    this.blocked.set(peerId, { peerId, name, at });
    this.unblocked.delete(peerId);
    this.accepted.delete(peerId);
    this.saveAccepted();
    this.ctx.endLink(peerId, "blocked");
    this.log.info(`blocked ${short8(peerId)}`);
    this.tellBlock(peerId, true);
  }

  private applyUnblock(peerId: string, at: number): void {
    this.blocked.delete(peerId);
    this.unblocked.delete(peerId);
    this.unblocked.set(peerId, at);
    this.log.info(`unblocked ${short8(peerId)}`);
    this.ctx.linkNow(peerId);
    this.tellBlock(peerId, false);
  }

  /** Every block and remembered unblock, for another device of this identity. */
  private decisions(): BlockDecision[] {
    return [
      ...[...this.blocked.values()].map((b) => ({ peerId: b.peerId, blocked: true, at: b.at, name: b.name })),
      ...[...this.unblocked].map(([peerId, at]) => ({ peerId, blocked: false, at, name: "" })),
    ];
  }

  /** The identity's other devices, on links where they proved it. */
  private ownDeviceLinks(): string[] {
    const local = this.ctx.identity()?.public_key;
    if (!local) return [];
    return [...this.ctx.connMgr.getConnectedPeerIds()].filter(
      (key) => this.ctx.connMgr.get(key)?.remotePeerId === local && this.ctx.isProvenDevice(key),
    );
  }

  private shareDecisions(decisions: readonly BlockDecision[], links = this.ownDeviceLinks()): void {
    for (const link of links) {
      for (let i = 0; i < decisions.length; i += MAX_BLOCK_DECISIONS_PER_FRAME) {
        const part = decisions.slice(i, i + MAX_BLOCK_DECISIONS_PER_FRAME);
        if (!this.ctx.sendTo(link, blockListFrame.encode({ decisions: part }))) break;
      }
    }
  }

  /**
   * Decisions from another device of this identity: for each peer the newest
   * decision holds (a block wins a tie), so blocks and unblocks taken on two
   * devices end the same on both. What changed here goes on to the other
   * devices linked to this one.
   */
  private adoptDecisions(decisions: readonly BlockDecision[], fromLink: string): void {
    const local = this.ctx.identity()?.public_key;
    const changed: BlockDecision[] = [];
    for (const d of decisions) {
      if (d.peerId === local) continue;
      const current = this.blocked.get(d.peerId);
      const known = current?.at ?? this.unblocked.get(d.peerId);
      if (known !== undefined && (d.at < known || (d.at === known && (!d.blocked || current !== undefined)))) continue;
      if (d.blocked) {
        if (!current && this.blocked.size >= MAX_BLOCKED_PEERS) continue;
        this.applyBlock(d.peerId, d.name || (current?.name ?? ""), d.at);
      } else if (current) {
        this.applyUnblock(d.peerId, d.at);
      } else {
        // Already unblocked here; only the newer time is kept.
        this.unblocked.delete(d.peerId);
        this.unblocked.set(d.peerId, d.at);
      }
      changed.push(d);
    }
    if (changed.length === 0) return;
    this.saveDecisions();
    this.log.info(`took ${changed.length} block decision(s) from own device`);
    this.shareDecisions(
      changed,
      this.ownDeviceLinks().filter((link) => link !== fromLink),
    );
    this.changes.notify();
  }

  private tellBlock(peerId: string, blocked: boolean): void {
    for (const listener of [...this.blockListeners]) {
      try {
        listener(peerId, blocked);
      } catch (err) {
        this.log.error("blocked list listener failed:", err);
      }
    }
  }

  // ---- message requests -------------------------------------------------------------

  /**
   * Whether the peer's conversation is a message request: it is not a
   * contact (nor asked to be one by us), the user never wrote to it, and the
   * user did not accept it.
   */
  isRequest(peerId: string): boolean {
    const local = this.ctx.identity()?.public_key;
    if (!local || peerId === local || this.accepted.has(peerId) || this.blocked.has(peerId)) return false;
    if (this.deps.isGroup?.(peerId)) return false;
    const contact = this.deps.contacts?.contactState(peerId);
    if (contact?.status === "accepted" || contact?.direction === "outgoing") return false;
    const list = this.deps.cache.conversationMessages(local, peerId);
    return list.length > 0 && list.every((m) => m.senderPeerId !== local);
  }

  /** The peers whose conversations are message requests. */
  messageRequests(): readonly string[] {
    const local = this.ctx.identity()?.public_key ?? "";
    const version = `${local}:${this.deps.cache.messageChanges.getVersion()}:${this.changes.getVersion()}:${
      this.deps.contacts?.changes.getVersion() ?? 0
    }`;
    if (this.requestsMemo?.version === version) return this.requestsMemo.ids;
    const ids = local ? this.deps.cache.dmPartners(local).filter((id) => this.isRequest(id)) : [];
    this.requestsMemo = { version, ids };
    return ids;
  }

  /** Takes the request: the conversation is listed like any other from now on. */
  acceptRequest(peerId: string): void {
    if (this.accepted.has(peerId)) return;
    this.accepted.add(peerId);
    this.saveAccepted();
    this.changes.notify();
  }

  /** Deletes the request's messages; a later message makes a new request. */
  deleteRequest(peerId: string): void {
    const local = this.ctx.identity()?.public_key;
    if (!local) return;
    this.deps.cache.clearConversation(local, peerId);
    this.deps.cache.clearUnread(peerId);
    this.changes.notify();
  }

  // ---- verification -----------------------------------------------------------------

  /** Whether the user verified the safety number with the peer, for the key the peer uses now. */
  isVerified(peerId: string): boolean {
    const key = this.deps.keys.getPeerX25519Key(peerId);
    return key !== undefined && this.verified.get(peerId) === key;
  }

  /** Records that the user compared the safety number; this also acknowledges a changed key. */
  async markVerified(peerId: string): Promise<void> {
    if (this.deps.keys.keyWarnings.has(peerId)) await this.deps.keys.dismissKeyWarning(peerId);
    const key = this.deps.keys.getPeerX25519Key(peerId);
    if (key === undefined) return;
    this.verified.set(peerId, key);
    this.saveVerified();
    this.changes.notify();
  }

  clearVerified(peerId: string): void {
    if (!this.verified.delete(peerId)) return;
    this.saveVerified();
    this.changes.notify();
  }

  private keyChanged(peerId: string, warning: KeyWarning): void {
    const name = this.nameOf(peerId);
    // The warning is not kept across restarts and comes back with the peer's next link: the event is told once.
    const told = [...this.eventsOf(peerId)].reverse().find((e) => e.kind === "safety-number-changed");
    if (told?.detail !== warning.newKey)
      this.addEvent(peerId, "safety-number-changed", `Your safety number with ${name} changed`, warning.newKey);
    if (this.verified.has(peerId) && this.verified.get(peerId) !== warning.newKey) {
      this.verified.delete(peerId);
      this.saveVerified();
      this.addEvent(peerId, "verification-cleared", `You marked ${name} as verified; that no longer holds`);
    }
    this.changes.notify();
  }

  private nameOf(peerId: string): string {
    return this.deps.cache.displayNameOf(peerId) ?? this.deps.cache.displayLabel(peerId);
  }

  /** Names in a group's timeline: "You" for the local identity. */
  private memberName(peerId: string): string {
    return peerId === this.ctx.identity()?.public_key ? "You" : this.nameOf(peerId);
  }

  private membershipChanged(e: MembershipEvent): void {
    const local = this.ctx.identity()?.public_key;
    switch (e.kind) {
      case "created":
        this.addEvent(e.groupId, "group-created", `${this.memberName(e.by)} created the group`);
        break;
      case "added":
        this.addEvent(e.groupId, "member-added", `${this.memberName(e.peerId)} joined the group`);
        break;
      case "removed":
        if (e.peerId === local) this.addEvent(e.groupId, "you-were-removed", "You were removed from this group");
        else this.addEvent(e.groupId, "member-removed", `${this.nameOf(e.peerId)} was removed from the group`);
        break;
      case "left":
        this.addEvent(e.groupId, "member-left", `${this.memberName(e.peerId)} left the group`);
        break;
      case "key-rotated":
        this.addEvent(e.groupId, "group-key-rotated", "The group's key was changed");
        break;
    }
  }

  // ---- timeline -----------------------------------------------------------------------

  /** The events of a conversation (a `PeerId` or a group id), oldest first. */
  eventsOf(conversation: string): readonly TimelineEvent[] {
    return this.events.get(conversation) ?? [];
  }

  addEvent(conversation: string, kind: TimelineKind, text: string, detail?: string): TimelineEvent {
    const at = this.ctx.timers.now();
    const event: TimelineEvent = {
      id: newUlid(at, this.ctx.randomBytes),
      conversation,
      kind,
      text,
      at,
      ...(detail === undefined ? {} : { detail }),
    };
    const list = [...(this.events.get(conversation) ?? []), event].slice(-MAX_EVENTS_PER_CONVERSATION);
    this.events.set(conversation, list);
    this.saveEvents();
    this.changes.notify();
    return event;
  }

  // ---- devices of this identity ---------------------------------------------------------

  /** The devices of this identity seen from here, most recently seen first. */
  seenDevices(): readonly SeenDevice[] {
    return [...this.devices.values()].sort((a, b) => b.lastSeen - a.lastSeen);
  }

  /** Devices seen for the first time, not yet dismissed. */
  newDeviceNotices(): readonly NewDeviceNotice[] {
    return this.notices;
  }

  dismissDeviceNotice(deviceId: string): void {
    const next = this.notices.filter((n) => n.deviceId !== deviceId);
    if (next.length === this.notices.length) return;
    this.notices = next;
    this.changes.notify();
  }

  /**
   * A device the relay lists is remembered with its times; one not seen
   * before raises the notice at once (the relay's list comes first), saying
   * whether it has proven the identity on its link yet, which only a device
   * that holds the identity's key can; a relay can list devices that are
   * not there.
   */
  private deviceSeen(deviceId: string, proven: boolean): void {
    const now = this.ctx.timers.now();
    const known = this.devices.get(deviceId);
    if (known) {
      this.devices.set(deviceId, { ...known, lastSeen: now, proven: known.proven || proven });
      if (proven && this.notices.some((n) => n.deviceId === deviceId && !n.proven))
        this.notices = this.notices.map((n) => (n.deviceId === deviceId ? { ...n, proven: true } : n));
    } else {
      this.devices.set(deviceId, { deviceId, firstSeen: now, lastSeen: now, proven });
      if (!this.baseline) {
        this.notices = [...this.notices, { deviceId, at: now, proven }];
        this.log.warn(`a device of this identity not seen before: ${deviceId.slice(0, 8)}...`);
      }
    }
    const keep = this.seenDevices().slice(0, MAX_REMEMBERED_DEVICES);
    this.devices = new Map(keep.map((d) => [d.deviceId, d]));
    this.saveDevices();
    this.changes.notify();
  }

  // ---- persistence ------------------------------------------------------------------

  private load(): void {
    const blocked = readJson(this.ctx, TrustPref.Blocked);
    for (const b of Array.isArray(blocked) ? blocked : []) {
      if (isRecord(b) && typeof b.peerId === "string" && b.peerId !== "")
        this.blocked.set(b.peerId, {
          peerId: b.peerId,
          name: typeof b.name === "string" ? b.name : "",
          at: typeof b.at === "number" ? b.at : 0,
        });
    }
    const unblocked = readJson(this.ctx, TrustPref.Unblocked);
    if (isRecord(unblocked))
      for (const [id, at] of Object.entries(unblocked))
        if (typeof at === "number" && !this.blocked.has(id)) this.unblocked.set(id, at);
    const accepted = readJson(this.ctx, TrustPref.AcceptedRequests);
    for (const id of Array.isArray(accepted) ? accepted : []) if (typeof id === "string") this.accepted.add(id);
    const verified = readJson(this.ctx, TrustPref.Verified);
    if (isRecord(verified))
      for (const [id, key] of Object.entries(verified)) if (typeof key === "string") this.verified.set(id, key);
    const timeline = readJson(this.ctx, TrustPref.Timeline);
    if (isRecord(timeline)) {
      for (const [conversation, list] of Object.entries(timeline)) {
        if (!Array.isArray(list)) continue;
        const events = list.filter(
          (e): e is TimelineEvent =>
            isRecord(e) &&
            typeof e.id === "string" &&
            typeof e.kind === "string" &&
            typeof e.text === "string" &&
            typeof e.at === "number",
        );
        if (events.length > 0)
          this.events.set(
            conversation,
            events.map((e) => ({ ...e, conversation, detail: typeof e.detail === "string" ? e.detail : undefined })),
          );
      }
    }
    this.baseline = this.ctx.prefs.get(TrustPref.Devices) === null;
    const devices = readJson(this.ctx, TrustPref.Devices);
    for (const d of Array.isArray(devices) ? devices : []) {
      if (isRecord(d) && typeof d.deviceId === "string" && typeof d.firstSeen === "number")
        this.devices.set(d.deviceId, {
          deviceId: d.deviceId,
          firstSeen: d.firstSeen,
          lastSeen: typeof d.lastSeen === "number" ? d.lastSeen : d.firstSeen,
          proven: d.proven === true,
        });
    }
  }

  private saveDecisions(): void {
    if (this.unblocked.size > MAX_REMEMBERED_UNBLOCKS) {
      const oldest = [...this.unblocked].sort((x, y) => x[1] - y[1]);
      for (const [id] of oldest.slice(0, this.unblocked.size - MAX_REMEMBERED_UNBLOCKS)) this.unblocked.delete(id);
    }
    this.ctx.prefs.set(TrustPref.Blocked, JSON.stringify([...this.blocked.values()]));
    this.ctx.prefs.set(TrustPref.Unblocked, JSON.stringify(Object.fromEntries(this.unblocked)));
  }

  private saveAccepted(): void {
    this.ctx.prefs.set(TrustPref.AcceptedRequests, JSON.stringify([...this.accepted]));
  }

  private saveVerified(): void {
    this.ctx.prefs.set(TrustPref.Verified, JSON.stringify(Object.fromEntries(this.verified)));
  }

  private saveEvents(): void {
    const out: Record<string, Omit<TimelineEvent, "conversation">[]> = {};
    for (const [conversation, list] of this.events)
      out[conversation] = list.map(({ id, kind, text, at, detail }) => ({ id, kind, text, at, detail }));
    this.ctx.prefs.set(TrustPref.Timeline, JSON.stringify(out));
  }

  private saveDevices(): void {
    this.ctx.prefs.set(TrustPref.Devices, JSON.stringify([...this.devices.values()]));
  }
}
