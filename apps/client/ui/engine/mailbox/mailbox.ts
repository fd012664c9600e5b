// Offline delivery. Each identity keeps a mailbox on a relay of its choice
// (the one it uses, until it moves it) and tells every peer it links with,
// in a signed "mailbox-info", where it is, a deposit token for that peer and
// its current mailbox keys. What the user sends to a peer that is away is
// queued in the store, sealed to the peer's mailbox key and deposited; the
// owner collects at login and whenever the relay says something arrived,
// opens each envelope and hands its frame to the dispatch as if the sender
// had sent it on a link, then acknowledges it.
import { ChangeNotifier } from "../change-notifier";
import { short8 } from "../core/format";
import type { Logger } from "../core/logger";
import { newUlid } from "../core/random";
import type { TimerHandle } from "../core/timers";
import type { OfflineDelivery } from "../messaging/chat";
import type { FrameOf } from "../messaging/frames";
import type { ModuleRegistry, SessionContext, SessionModule } from "../transport/session-module";
import { isUsableServerUrl, isValidServerUrl } from "../transport/server-directory";
import { MailboxConnection, MailboxError, type MailboxReply } from "./mailbox-connection";
import { mailboxInfoFrame } from "./mailbox-frames";

/** How often the module looks whether its mailbox needs setting up and its queue a new attempt. */
export const MAILBOX_TICK_MS = 3000;
/** The wait before a refused or failed deposit is tried again. */
export const MAILBOX_RETRY_MS = 15_000;
/** The longest wait before a mailbox that could not be set up is tried again. */
export const MAILBOX_START_MAX_WAIT_MS = 10 * 60_000;
/** How often the mailbox keys are looked after (new ones made, ended ones deleted) while the program runs. */
export const MAILBOX_KEY_CARE_MS = 60 * 60_000;
/** Refusals no later attempt can pass (the envelope itself is too large or malformed). */
const NEVER_DEPOSITED: ReadonlySet<string> = new Set(["too-large", "invalid"]);
/** Queued frames given up in one call (what the core takes at most). */
const OUTBOX_REMOVE_BATCH = 1000;
/** Envelopes asked for in one collect. */
export const MAILBOX_COLLECT_PAGE = 100;
/** Message ids remembered as waiting in a peer's mailbox (their mark "sent to mailbox"). */
const MAX_DEPOSITED_REMEMBERED = 2000;
const DEPOSITED_PREF = "tarnwick:mailbox-deposited";

/**
 * The frame types a peer may send through a mailbox: what the user does in a
 * conversation. Anything tied to a live link (key exchange, sync, files,
 * calls, typing, presence, a mailbox info) is refused from an envelope.
 */
export const MAILBOX_FRAME_TYPES: ReadonlySet<string> = new Set([
  "chat",
  "message-edit",
  "message-deleted",
  "message-reaction",
  "message-delivered",
  "message-read",
  "contact-request",
  "contact-response",
]);

export interface MailboxKey {
  owner: string;
  keyId: string;
  publicKey: string;
  validFrom: number;
  validUntil: number;
  signature: string;
}

/** What a peer told of its mailbox (the signed text's fields). */
export interface PeerMailbox {
  relay: string;
  mailboxId: string;
  token: string;
  keys: MailboxKey[];
}

interface OwnMailbox {
  relay: string;
  mailboxId: string;
  ownerKey: string;
  previous?: { relay: string; mailboxId: string } | null;
}

interface OutboxRow {
  id: string;
  peerId: string;
  frame: string;
  attempts: number;
  lastError: string;
}

const HEX64 = /^[0-9a-f]{64}$/;

function isKey(x: unknown): x is MailboxKey {
  if (typeof x !== "object" || x === null) return false;
  const k = x as Record<string, unknown>;
  return (
    typeof k.owner === "string" &&
    typeof k.keyId === "string" &&
    typeof k.publicKey === "string" &&
    Number.isSafeInteger(k.validFrom) &&
    Number.isSafeInteger(k.validUntil) &&
    typeof k.signature === "string"
  );
}

/** The fields of a mailbox info text, or null when it is not one. */
export function parseMailboxInfo(text: string): PeerMailbox | null {
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof raw !== "object" || raw === null) return null;
  const r = raw as Record<string, unknown>;
  const { relay, mailboxId, token, keys } = r;
  // Only a relay this client would connect to anyway: over TLS, or on this machine.
  if (!isValidServerUrl(relay) || !isUsableServerUrl(relay)) return null;
  if (typeof mailboxId !== "string" || !HEX64.test(mailboxId)) return null;
  if (typeof token !== "string" || !HEX64.test(token)) return null;
  if (!Array.isArray(keys) || keys.length === 0 || keys.length > 8 || !keys.every(isKey)) return null;
  return { relay, mailboxId, token, keys };
}

function utf8Hex(text: string): string {
  let out = "";
  for (const b of new TextEncoder().encode(text)) out += b.toString(16).padStart(2, "0");
  return out;
}

function errorCode(err: unknown): string {
  if (err instanceof MailboxError) return err.code;
  return err instanceof Error ? err.message : String(err);
}

export class MailboxModule implements SessionModule, OfflineDelivery {
  readonly name = "mailbox";
  readonly changes = new ChangeNotifier();
  private ctx!: SessionContext;
  private log!: Logger;
  private ownValue: OwnMailbox | null = null;
  private ownerConn: MailboxConnection | null = null;
  private starting: Promise<void> | null = null;
  private readonly peers = new Map<string, PeerMailbox>();
  private peersLoaded: Promise<void> | null = null;
  private readonly deposits = new Map<string, MailboxConnection>();
  private readonly deposited: string[] = [];
  private readonly depositedSet = new Set<string>();
  /** Queued frames not yet deposited, by id, with the message each carries. */
  private readonly waiting = new Map<string, { peerId: string; messageId?: string; error: string }>();
  private draining: Promise<void> | null = null;
  private drainAgain = false;
  private collecting: Promise<void> | null = null;
  private collectAgain = false;
  /** Per peer, when a refused deposit may be tried again (a new frame does not hurry it). */
  private readonly retryAt = new Map<string, number>();
  private ended = false;
  /** When setting the own mailbox up may be tried again, and how many tries in a row failed. */
  private startAt = 0;
  private startFailures = 0;
  private keysCaredAt = -Infinity;
  private tickTimer: TimerHandle | null = null;

  register(r: ModuleRegistry): void {
    const ctx = (this.ctx = r.context);
    this.log = ctx.loggers.get("app");
    this.loadDeposited();
    r.handle(mailboxInfoFrame, (_c, from, f) => this.receiveInfo(from, f));
    r.onLinkOpen("mailbox", async (peerId) => {
      if (peerId === ctx.identity()?.public_key) return;
      void this.tellPeer(peerId);
      await this.sendQueuedOverLink(peerId);
    });
    this.tickTimer = ctx.timers.setInterval(() => this.tick(), MAILBOX_TICK_MS);
    r.onTeardown(() => {
      this.ended = true;
      if (this.tickTimer !== null) ctx.timers.clearInterval(this.tickTimer);
      this.ownerConn?.close();
      for (const c of this.deposits.values()) c.close();
      this.deposits.clear();
    });
  }

  // ---- published state -------------------------------------------------------

  /** Where this identity's mailbox is (once known). */
  get own(): Readonly<OwnMailbox> | null {
    return this.ownValue;
  }

  /** Whether the owner connection to the mailbox's relay is up. */
  get online(): boolean {
    return this.ownerConn !== null && !this.ownerConn.closed;
  }

  /** A message of ours that waits in the peer's mailbox. */
  isDeposited(messageId: string): boolean {
    return this.depositedSet.has(messageId);
  }

  /** A message of ours queued for a peer's mailbox and not deposited yet: why, or null. */
  waitingReason(messageId: string): string | null {
    for (const w of this.waiting.values()) if (w.messageId === messageId) return w.error || "waiting";
    return null;
  }

  /** How many frames wait to be deposited. */
  get waitingCount(): number {
    return this.waiting.size;
  }

  peerMailbox(peerId: string): Readonly<PeerMailbox> | undefined {
    return this.peers.get(peerId);
  }

  private loadDeposited(): void {
    try {
      const raw = this.ctx.prefs.get(DEPOSITED_PREF);
      const list: unknown = raw ? JSON.parse(raw) : [];
      if (Array.isArray(list)) for (const id of list) if (typeof id === "string") this.rememberDeposited(id, false);
    } catch {
      // An unreadable list only loses the marks.
    }
  }

  private rememberDeposited(id: string, save = true): void {
    if (this.depositedSet.has(id)) return;
    this.deposited.push(id);
    this.depositedSet.add(id);
    while (this.deposited.length > MAX_DEPOSITED_REMEMBERED) {
      const gone = this.deposited.shift();
      if (gone !== undefined) this.depositedSet.delete(gone);
    }
    if (save) this.ctx.prefs.set(DEPOSITED_PREF, JSON.stringify(this.deposited));
  }

  // ---- the own mailbox --------------------------------------------------------

  private tick(): void {
    if (this.ended) return;
    const now = this.ctx.timers.now();
    if (this.ctx.identity() && now - this.keysCaredAt >= MAILBOX_KEY_CARE_MS) {
      this.keysCaredAt = now;
      // Makes the keys that are due and deletes the private keys no envelope can need any more.
      this.ctx.bridge.call("mailbox_keys").catch((err) => this.log.warn("mailbox keys not looked after", err));
    }
    if (!this.online && now >= this.startAt && this.ctx.identity() && this.ctx.relayUrl()) void this.start();
    if ([...this.waiting.values()].some((w) => (this.retryAt.get(w.peerId) ?? 0) <= now)) void this.drain();
  }

  /** Sets the mailbox up on its relay (the session's relay by default) and collects what waits. */
  start(): Promise<void> {
    if (this.starting) return this.starting;
    this.starting = this.startOnce()
      .catch((err) => this.log.warn(`mailbox not started: ${errorCode(err)}`))
      .finally(() => {
        this.starting = null;
      });
    return this.starting;
  }

  private async startOnce(): Promise<void> {
    if (this.online) return;
    const { bridge } = this.ctx;
    await this.loadPeers();
    await this.loadOutbox();
    let own = (await bridge.call("mailbox_owner")) as OwnMailbox;
    if (!own.relay) {
      const relay = this.ctx.relayUrl();
      if (!relay) return;
      own = (await bridge.call("mailbox_set_relay", { relay })) as OwnMailbox;
    }
    this.ownValue = own;
    this.changes.notify();
    const conn = new MailboxConnection(own.relay, {
      WebSocket: this.ctx.WebSocket,
      timers: this.ctx.timers,
      log: this.log,
    });
    conn.onChanged = (id) => {
      if (id === this.ownValue?.mailboxId) void this.collect();
    };
    conn.onClose = () => {
      if (this.ownerConn === conn) {
        this.ownerConn = null;
        this.changes.notify();
      }
    };
    try {
      await this.ownerOp(conn, "mailbox-create", "create", own.ownerKey, { ownerKey: own.ownerKey });
    } catch (err) {
      const code = errorCode(err);
      this.log.warn(`mailbox on ${own.relay} not set up: ${code}`);
      conn.close();
      // A relay without mailboxes will not have them in a minute: asked again
      // only when the mailbox moves; anything else, after a growing wait.
      this.startFailures += 1;
      const wait = Math.min(MAILBOX_RETRY_MS * 2 ** (this.startFailures - 1), MAILBOX_START_MAX_WAIT_MS);
      this.startAt = code === "disabled" ? Infinity : this.ctx.timers.now() + wait;
      return;
    }
    const recovered = this.startFailures > 0;
    this.startFailures = 0;
    if (this.ended) {
      conn.close();
      return;
    }
    this.ownerConn = conn;
    this.changes.notify();
    // Peers linked while the mailbox could not be set up have not been told of it.
    if (recovered) for (const peerId of this.linkedPeers()) void this.tellPeer(peerId);
    await this.collect();
    await this.addTokens(conn);
  }

  /**
   * Adds every peer's token again (a relay that lost the mailbox, or removed
   * it as idle, has made it anew without them); after collecting, so a long
   * list never holds up what waits. One that fails is added at that peer's
   * next link.
   */
  private async addTokens(conn: MailboxConnection): Promise<void> {
    try {
      for (const t of (await this.ctx.bridge.call("mailbox_tokens")) as { token: string }[]) {
        if (conn.closed || this.ended) return;
        await this.ownerOp(conn, "mailbox-token-add", "token-add", t.token, { token: t.token }).catch((err) =>
          this.log.warn(`a deposit token was not added again: ${errorCode(err)}`),
        );
      }
    } catch (err) {
      this.log.warn("deposit tokens not added again", err);
    }
  }

  private ownerOp(
    conn: MailboxConnection,
    type: string,
    op: string,
    args: string,
    fields: MailboxReply,
    mailboxId = this.ownValue?.mailboxId ?? "",
  ): Promise<MailboxReply> {
    return conn.owner(type, op, mailboxId, args, fields, async (o, id, nonce, a) => {
      const sig = await this.ctx.bridge.call("mailbox_sign_owner", { op: o, mailboxId: id, nonce, args: a });
      if (typeof sig !== "string") throw new MailboxError("invalid", "no signature");
      return sig;
    });
  }

  /** Collects every waiting envelope, in deposit order, and acknowledges each once handled. */
  collect(): Promise<void> {
    if (this.collecting) {
      this.collectAgain = true;
      return this.collecting;
    }
    this.collecting = (async () => {
      do {
        this.collectAgain = false;
        await this.collectAll();
      } while (this.collectAgain && !this.ended);
    })()
      .catch((err) => this.log.warn(`mailbox collect failed: ${errorCode(err)}`))
      .finally(() => {
        this.collecting = null;
      });
    return this.collecting;
  }

  private async collectAll(conn = this.ownerConn, mailboxId = this.ownValue?.mailboxId ?? ""): Promise<void> {
    if (!conn || conn.closed) return;
    let after = 0;
    for (;;) {
      const args = `${after}\n${MAILBOX_COLLECT_PAGE}`;
      const page = await this.ownerOp(
        conn,
        "mailbox-collect",
        "collect",
        args,
        { after, limit: MAILBOX_COLLECT_PAGE },
        mailboxId,
      );
      const envelopes = Array.isArray(page.envelopes) ? (page.envelopes as unknown[]) : [];
      const seqs: number[] = [];
      for (const e of envelopes) {
        if (typeof e !== "object" || e === null) continue;
        const { seq, data } = e as { seq?: unknown; data?: unknown };
        if (typeof seq !== "number" || !Number.isSafeInteger(seq)) continue;
        after = Math.max(after, seq);
        if (typeof data === "string") await this.openOne(data);
        seqs.push(seq);
      }
      if (seqs.length > 0) {
        await this.ownerOp(conn, "mailbox-ack", "ack", seqs.join(","), { seqs }, mailboxId);
      }
      if (page.more !== true || envelopes.length === 0) return;
    }
  }

  /** Opens one envelope and hands its frame to the dispatch; a refused one is only logged. */
  private async openOne(data: string): Promise<void> {
    let opened: { senderPeerId: string; frame: string; envelopeId: string; keyId: string };
    try {
      opened = (await this.ctx.bridge.call("mailbox_open", { envelope: data })) as typeof opened;
    } catch (err) {
      this.log.warn(`refused a mailbox envelope: ${errorCode(err)}`);
      this.ctx.metrics.increment("webrtc.rejected");
      return;
    }
    let type: unknown;
    try {
      type = (JSON.parse(opened.frame) as { type?: unknown }).type;
    } catch {
      type = undefined;
    }
    if (typeof type === "string" && MAILBOX_FRAME_TYPES.has(type) && opened.senderPeerId !== this.localId()) {
      await this.ctx.dispatchFrame(opened.senderPeerId, opened.frame);
    } else {
      this.log.warn(`refused a ${String(type)} frame from the mailbox of ${short8(opened.senderPeerId)}`);
      this.ctx.metrics.increment("webrtc.rejected");
    }
    await this.ctx.bridge.call("mailbox_mark_opened", { envelopeId: opened.envelopeId, keyId: opened.keyId });
  }

  /** Moves the mailbox: set up on `relay`, peers told at their next link, the old one emptied and deleted. */
  async moveTo(relay: string): Promise<void> {
    if (!isValidServerUrl(relay) || !isUsableServerUrl(relay)) {
      throw new Error("A mailbox relay is reached over wss://, or ws:// on this machine");
    }
    const moved = (await this.ctx.bridge.call("mailbox_set_relay", { relay })) as OwnMailbox;
    this.startAt = 0;
    this.startFailures = 0;
    const old = this.ownerConn;
    const previous = moved.previous;
    this.ownValue = moved;
    this.ownerConn = null;
    this.changes.notify();
    if (old && previous) {
      try {
        // What arrived before the peers learnt the new place is taken first.
        await this.collecting;
        await this.collectAll(old, previous.mailboxId);
        await this.ownerOp(old, "mailbox-delete", "delete", "", {}, previous.mailboxId);
      } catch (err) {
        this.log.warn(`old mailbox not deleted: ${errorCode(err)}`);
      }
    }
    old?.close();
    await this.start();
    for (const peerId of this.linkedPeers()) void this.tellPeer(peerId);
  }

  /** The peers of other identities with an open link. */
  private linkedPeers(): string[] {
    const local = this.localId();
    return [...this.ctx.connMgr.getConnectedPeerIds()].filter(
      (key) => key !== local && this.ctx.connMgr.get(key)?.remotePeerId !== local,
    );
  }

  /**
   * The peer may deposit nothing more (a blocked peer): its token is dropped
   * here and withdrawn on the relay. A later link makes a new one.
   */
  async withdrawToken(peerId: string): Promise<void> {
    const token = await this.ctx.bridge.call("mailbox_withdraw_token", { peerId });
    const conn = this.ownerConn;
    if (typeof token !== "string" || !conn || conn.closed) return;
    await this.ownerOp(conn, "mailbox-token-withdraw", "token-withdraw", token, { token });
  }

  private localId(): string | null {
    return this.ctx.identity()?.public_key ?? null;
  }

  // ---- telling peers ------------------------------------------------------------

  /** Adds the peer's deposit token on the relay and tells the peer where the mailbox is. */
  private async tellPeer(peerId: string): Promise<void> {
    try {
      const { bridge } = this.ctx;
      if (!this.online && this.ctx.timers.now() >= this.startAt) await this.start();
      // A mailbox that is not set up on its relay is not one to tell of.
      const own = this.ownValue;
      const conn = this.ownerConn;
      if (!own || !conn || conn.closed) return;
      const token = (await bridge.call("mailbox_peer_token", { peerId })) as string;
      await this.ownerOp(conn, "mailbox-token-add", "token-add", token, { token });
      const keys = (await bridge.call("mailbox_keys")) as MailboxKey[];
      const info = JSON.stringify({ relay: own.relay, mailboxId: own.mailboxId, token, keys });
      const signature = (await bridge.call("mailbox_sign_info", { messageHex: utf8Hex(info) })) as string;
      this.ctx.sendTo(peerId, mailboxInfoFrame.encode({ info, signature }));
    } catch (err) {
      this.log.warn(`could not tell ${short8(peerId)} about the mailbox: ${errorCode(err)}`);
    }
  }

  private async receiveInfo(from: string, f: FrameOf<typeof mailboxInfoFrame>): Promise<void> {
    const parsed = parseMailboxInfo(f.info);
    if (!parsed || parsed.keys.some((k) => k.owner !== from)) {
      this.log.warn(`rejected mailbox-info from ${short8(from)}`);
      this.ctx.metrics.increment("webrtc.rejected");
      return;
    }
    try {
      await this.ctx.bridge.call("mailbox_save_peer", { peerId: from, info: f.info, signature: f.signature });
    } catch (err) {
      this.log.warn(`rejected mailbox-info from ${short8(from)}: ${errorCode(err)}`);
      this.ctx.metrics.increment("webrtc.rejected");
      return;
    }
    this.peers.set(from, parsed);
    this.retryAt.delete(from);
    this.changes.notify();
    if ([...this.waiting.values()].some((w) => w.peerId === from)) void this.drain();
  }

  private loadPeers(): Promise<void> {
    this.peersLoaded ??= (async () => {
      const rows = (await this.ctx.bridge.call("mailbox_get_peers")) as { peerId: string; info: string }[];
      for (const row of rows) {
        const parsed = parseMailboxInfo(row.info);
        if (parsed && !this.peers.has(row.peerId)) this.peers.set(row.peerId, parsed);
      }
    })().catch((err) => this.log.warn("failed to load peers' mailboxes", err));
    return this.peersLoaded;
  }

  private async loadOutbox(): Promise<void> {
    try {
      for (const row of (await this.ctx.bridge.call("mailbox_outbox_list")) as OutboxRow[]) {
        if (!this.waiting.has(row.id)) {
          const messageId = chatMessageId(row.frame);
          this.waiting.set(row.id, {
            peerId: row.peerId,
            ...(messageId === undefined ? {} : { messageId }),
            error: row.lastError,
          });
        }
      }
    } catch (err) {
      this.log.warn("failed to load the mailbox queue", err);
    }
  }

  /**
   * The peer is back on a proven link before what waited for it was
   * deposited: it goes over the link (what was deposited already, the peer
   * takes as a duplicate).
   */
  private async sendQueuedOverLink(peerId: string): Promise<void> {
    if (![...this.waiting.values()].some((w) => w.peerId === peerId)) return;
    try {
      const rows = ((await this.ctx.bridge.call("mailbox_outbox_list")) as OutboxRow[]).filter(
        (r) => r.peerId === peerId,
      );
      const done: string[] = [];
      for (const row of rows) {
        // Messages go with the conversation's own queue, a group's by history
        // sync: sent once, not twice, so a long queue stays within the peer's rate.
        if (frameType(row.frame) !== "chat" && !this.ctx.sendTo(peerId, row.frame)) break;
        done.push(row.id);
      }
      await this.removeQueued(done);
    } catch (err) {
      this.log.warn(`queued frames for ${short8(peerId)} not sent over the link`, err);
    }
    this.changes.notify();
  }

  private async removeQueued(ids: readonly string[]): Promise<void> {
    for (let i = 0; i < ids.length; i += OUTBOX_REMOVE_BATCH) {
      const batch = ids.slice(i, i + OUTBOX_REMOVE_BATCH);
      await this.ctx.bridge.call("mailbox_outbox_remove", { ids: batch });
      for (const id of batch) this.waiting.delete(id);
    }
  }

  // ---- depositing -------------------------------------------------------------

  deliver(peerId: string, text: string, messageId?: string): void {
    // Only what a mailbox may carry; the rest waits for the link as before.
    if (!MAILBOX_FRAME_TYPES.has(frameType(text) ?? "")) return;
    const id = newUlid(this.ctx.timers.now(), this.ctx.randomBytes);
    // Every call waits for the same load, so the frames are queued in the order given.
    void this.loadPeers()
      .then(async () => {
        // A peer that never told of a mailbox has none to deposit in: what it
        // is to get waits for its link, as it always did.
        if (!this.peers.has(peerId)) return;
        this.waiting.set(id, { peerId, ...(messageId === undefined ? {} : { messageId }), error: "" });
        this.changes.notify();
        await this.ctx.bridge.call("mailbox_outbox_add", { id, peerId, frame: text });
        void this.drain();
      })
      .catch((err) => {
        this.waiting.delete(id);
        this.log.warn(`could not queue a frame for the mailbox of ${short8(peerId)}`, err);
      });
  }

  /** Deposits what the queue holds, in order per peer; stops at a peer's first refusal. */
  drain(): Promise<void> {
    if (this.draining) {
      this.drainAgain = true;
      return this.draining;
    }
    this.draining = (async () => {
      do {
        this.drainAgain = false;
        await this.drainOnce();
      } while (this.drainAgain && !this.ended);
    })()
      .catch((err) => this.log.warn("mailbox deposits failed", err))
      .finally(() => {
        this.draining = null;
      });
    return this.draining;
  }

  private async drainOnce(): Promise<void> {
    await this.loadPeers();
    // While every peer with something queued waits out a refusal, a new frame
    // costs nothing more than its place in the queue.
    const due = this.ctx.timers.now();
    if (![...this.waiting.values()].some((w) => (this.retryAt.get(w.peerId) ?? 0) <= due)) return;
    const { bridge } = this.ctx;
    const rows = (await bridge.call("mailbox_outbox_list")) as OutboxRow[];
    const now = this.ctx.timers.now();
    const stopped = new Set<string>();
    for (const row of rows) {
      if (this.ended) return;
      if (stopped.has(row.peerId) || (this.retryAt.get(row.peerId) ?? 0) > now) continue;
      const entry = this.waiting.get(row.id);
      const messageId = entry?.messageId ?? chatMessageId(row.frame);
      // The link came back meanwhile: the frame went (or goes) over it.
      const peer = this.peers.get(row.peerId);
      let error: string | null = null;
      if (!peer) {
        error = "no-mailbox";
      } else {
        try {
          await this.depositOne(row, peer);
        } catch (err) {
          error = errorCode(err);
        }
      }
      if (error === null) {
        await this.removeQueued([row.id]);
        if (messageId !== undefined) this.rememberDeposited(messageId);
      } else if (NEVER_DEPOSITED.has(error)) {
        // No attempt will ever pass: the frame waits for the link alone (a
        // message in its conversation's queue), and the peer's later frames go on.
        await this.removeQueued([row.id]);
        this.log.warn(`deposit for ${short8(row.peerId)} refused for good (${error}); left to the link`);
      } else {
        stopped.add(row.peerId);
        this.retryAt.set(row.peerId, this.ctx.timers.now() + MAILBOX_RETRY_MS);
        this.waiting.set(row.id, { peerId: row.peerId, ...(messageId === undefined ? {} : { messageId }), error });
        await bridge.call("mailbox_outbox_failed", { id: row.id, error });
        this.log.warn(`deposit for ${short8(row.peerId)} refused (${error}); kept for a later attempt`);
      }
      this.changes.notify();
    }
  }

  private async depositOne(row: OutboxRow, peer: PeerMailbox): Promise<void> {
    const sealed = (await this.ctx.bridge.call("mailbox_seal", {
      recipientPeerId: row.peerId,
      keys: peer.keys,
      frame: row.frame,
    })) as { envelope: string };
    let conn = this.deposits.get(peer.relay);
    if (!conn || conn.closed) {
      conn = new MailboxConnection(peer.relay, {
        WebSocket: this.ctx.WebSocket,
        timers: this.ctx.timers,
        log: this.log,
      });
      this.deposits.set(peer.relay, conn);
    }
    await conn.request({
      type: "mailbox-deposit",
      mailboxId: peer.mailboxId,
      token: peer.token,
      data: sealed.envelope,
    });
  }
}

function frameType(frame: string): string | undefined {
  try {
    const type = (JSON.parse(frame) as { type?: unknown }).type;
    return typeof type === "string" ? type : undefined;
  } catch {
    return undefined;
  }
}

/** The id of the chat message a queued frame carries, if it is one. */
function chatMessageId(frame: string): string | undefined {
  try {
    const f = JSON.parse(frame) as { type?: unknown; message?: { id?: unknown } };
    return f.type === "chat" && typeof f.message?.id === "string" ? f.message.id : undefined;
  } catch {
    return undefined;
  }
}
