import { ChangeNotifier } from "../change-notifier";
import { parseWaiting, waitingBody } from "./waiting-texts";
import { short8 } from "../core/format";
import { ENCRYPTED_MESSAGE_TEXT, flagEnabled, type MessageAlerts } from "../alerts/alerts";
import type { Logger } from "../core/logger";
import { isUlid } from "../core/random";
import { PrefKey } from "../core/preferences";
import type { ModuleRegistry, SessionContext, SessionModule } from "../transport/session-module";
import { directDecryptArgs, directEncryptArgs, isCurrentCiphertext } from "./cipher-context";
import type { ChatMessage, ConversationCache } from "./conversation-cache";
import { MessageCommand, MessageType } from "./conversation-cache";
import type { DuplicateGuard } from "./duplicate-guard";
import { MAX_BODY_LENGTH, type PeerMessage } from "./envelope";
import type { KeyPinning } from "./key-pinning";
import { chunkIds, ReceiptBudget } from "./receipt-budget";
import {
  PresenceTracker,
  TypingTracker,
  type ActivitySource,
  type PeerPresence,
  type PresenceStatus,
} from "./typing-presence";
import { isInteger, isMessageTime, isNonEmptyString } from "./validators";
import {
  chatFrame,
  messageDeletedFrame,
  messageDeliveredFrame,
  messageEditFrame,
  messageReactionFrame,
  messageReadFrame,
  presenceFrame,
  typingFrame,
} from "./chat-frames";
import type { FrameOf } from "./frames";

/** Reaction toggles remembered per (peer, message, emoji) to tell repeated changes apart. */
const MAX_REACTION_COUNTERS = 10_000;
/** Messages held (sealed in the store, and in memory) for peers whose key is not known yet. */
const MAX_PENDING_PER_PEER = 100;
/** Edits, deletions and reactions held in memory for a peer that cannot be told yet. */
export const MAX_PENDING_CHANGES_PER_PEER = 500;

export interface ChatDeps {
  cache: ConversationCache;
  keys: KeyPinning;
  guard: DuplicateGuard;
  /** Members of a known group, or undefined when the id names no known group. */
  groupMembers?: (groupId: string) => readonly string[] | undefined;
  /** Desktop notification and sound for a new message. */
  alerts?: MessageAlerts;
  /** Decrypts a group message with the group's keys; null without any. */
  decryptGroup?: (message: ChatMessage) => Promise<string | null>;
  /** Whether a group message carries its author's valid signature; without it no group message is taken. */
  verifyGroupMessage?: (m: ChatMessage) => Promise<boolean>;
  /** Where user activity is watched for presence; none under Node. */
  page?: ActivitySource | null;
  /**
   * Tells the peer which of its messages this side holds in its store (a
   * history-sync request lists them, and the peer takes them as delivered).
   */
  listHeld?: (peerId: string) => void;
  /**
   * The user wrote to the peer: from then on its conversation is no message
   * request, even once what the user wrote is deleted.
   */
  wrote?: (peerId: string) => void;
  /** Where a frame for a peer that cannot be reached directly goes (its mailbox); none: it waits for the link. */
  offline?: OfflineDelivery;
}

/** Takes what a peer without an open, proven link is to get, to deliver it while the peer is away. */
export interface OfflineDelivery {
  /** `messageId`: the chat message the frame carries, whose status follows the delivery. */
  deliver(peerId: string, text: string, messageId?: string): void;
}

interface PendingText {
  /** Its row in the store, where it is sealed at rest until it goes out. */
  id: string;
  text: string;
  replyTo?: string;
}

/** A peer's id: the store's waiting texts of groups are kept under other targets. */
const PEER_ID = /^[0-9a-f]{64}$/;

/** A change the peer has not been told of; a later change with the same key replaces it. */
/** A frame to send: its fields (to show what waits) and its text. */
interface Outgoing {
  frame: { type: string; [field: string]: unknown };
  text: string;
}

interface PendingChange extends Outgoing {
  key: string;
  messageId: string;
}

/**
 * Direct chat between two peers: messages, receipts, reactions, edits,
 * deletions, typing and presence. A body is never sent or stored in plain
 * text: without the peer's key a message waits sealed in the store (kept
 * across a restart), and queued
 * messages go out only once the peer has proven its key on the open link.
 */
export class ChatModule implements SessionModule {
  readonly name = "chat";
  readonly changes = new ChangeNotifier();
  private ctx!: SessionContext;
  private log!: { webrtc: Logger; crypto: Logger; cr: Logger; db: Logger };
  private typing!: TypingTracker;
  private presence!: PresenceTracker;
  private typingPeerIdsValue: ReadonlySet<string> = new Set();
  private readonly pending = new Map<string, PendingText[]>();
  private readonly pendingChanges = new Map<string, PendingChange[]>();
  private readonly reactionCounters = new Map<string, number>();
  private delivered!: ReceiptBudget;

  constructor(private readonly deps: ChatDeps) {}

  register(r: ModuleRegistry): void {
    const ctx = (this.ctx = r.context);
    const l = ctx.loggers;
    this.log = { webrtc: l.get("webrtc"), crypto: l.get("crypto"), cr: l.get("cr-sync"), db: l.get("db") };
    this.typing = new TypingTracker((peers) => {
      this.typingPeerIdsValue = peers;
      this.changes.notify();
    }, ctx.timers);
    this.presence = new PresenceTracker(ctx.timers, this.log.webrtc);
    this.delivered = new ReceiptBudget(
      ctx.timers,
      (peerId, ids) => this.sendOrDeliverOffline(peerId, messageDeliveredFrame.encode({ messageIds: ids })),
      // After a burst of receipts, some of which the peer may have dropped
      // unseen, it is told once more, whole, what this side holds.
      (peerId) => {
        if (this.canSend(peerId)) this.deps.listHeld?.(peerId);
      },
    );

    r.handle(chatFrame, (_c, from, m) => this.receiveChat(from, m));
    r.handle(messageDeliveredFrame, (_c, from, m) => this.receiveReceipt(from, m, "delivered"));
    r.handle(messageReadFrame, (_c, from, m) => this.receiveReceipt(from, m, "read"));
    r.handle(messageReactionFrame, (_c, from, m) => this.receiveReaction(from, m));
    r.handle(messageEditFrame, (_c, from, m) => this.receiveEdit(from, m));
    r.handle(messageDeletedFrame, (_c, from, m) => this.receiveDeletion(from, m));
    r.handle(typingFrame, (_c, from, m) => this.typing.handleTyping(from, m.isTyping));
    r.handle(presenceFrame, (_c, from, m) => this.presence.setPeerPresence(from, m.status));

    r.onLoad("waitingTexts", () => this.loadWaiting());
    r.onStartup("presence", () => this.presence.startPresenceTracking(this.deps.page ?? null));
    r.onStartup("localStatus", () =>
      this.presence.localChanges.subscribe(() => {
        const status = this.presence.localPresence();
        for (const peerId of ctx.connMgr.getConnectedPeerIds())
          this.sendVerified(peerId, presenceFrame.encode({ status }));
      }),
    );
    r.onLinkOpen("presence", (_peerId, link) => {
      if (!link.destroyed) link.send(presenceFrame.encode({ status: this.presence.localPresence() }));
    });
    r.onLinkOpen("flushQueue", (peerId) => this.flushQueue(peerId));
    // What waits for a peer keeps its link open.
    r.keepsLink((peerId) => this.hasWaiting(peerId));
    // Only one device of an identity links to other identities: what another
    // device wrote to a peer reaches this one by replication, still unsent,
    // and goes out from here.
    r.onTeardown(this.deps.cache.onMerge(() => this.flushQueues()));
    r.onLinkClose("typing", (peerId) => this.typing.clearPeer(peerId));
    r.onLinkClose("presence", (peerId) => {
      this.presence.clearPeerPresence(peerId);
      this.delivered.drop(peerId);
    });
    r.onTeardown(this.deps.keys.onVerified((peerId) => void this.onKeyVerified(peerId)));
    r.onTeardown(() => {
      this.typing.destroy();
      this.pending.clear();
      this.pendingChanges.clear();
      this.delivered.dispose();
    });
  }

  // ---- published state -------------------------------------------------------

  get typingPeerIds(): ReadonlySet<string> {
    return this.typingPeerIdsValue;
  }

  /** Texts written to a peer whose key is not known yet; sent once it is. */
  pendingTexts(peerId: string): readonly string[] {
    return (this.pending.get(peerId) ?? []).map((p) => p.text);
  }

  get presenceChanges() {
    return this.presence.peerChanges;
  }

  localPresence(): PresenceStatus {
    return this.presence.localPresence();
  }

  getPeerPresence(peerId: string): PeerPresence {
    // Online is what the relay says; a link is not needed for it.
    const reachable =
      this.ctx.isLinkOpen(peerId) ||
      this.ctx.isOnline(peerId) ||
      (this.ctx.topology()?.peers.some((p) => p.peerId === peerId) ?? false);
    return this.presence.getPeerPresence(peerId, reachable);
  }

  // ---- sending ---------------------------------------------------------------

  private localId(): string | null {
    return this.ctx.identity()?.public_key ?? null;
  }

  /** The link is open and the peer proved its key on it. */
  private canSend(peerId: string): boolean {
    return this.ctx.isLinkOpen(peerId) && this.deps.keys.isVerified(peerId);
  }

  private sendVerified(peerId: string, text: string): boolean {
    if (!this.canSend(peerId)) {
      if (!this.ctx.isLinkOpen(peerId)) this.ctx.wantLink(peerId, "send");
      return false;
    }
    return this.ctx.sendTo(peerId, text);
  }

  /**
   * The screens opened the peer's conversation (null: they closed it): its
   * link is made if there is none, and kept while it stays open.
   */
  conversationOpened(peerId: string | null): void {
    this.ctx.conversationOpened(peerId);
  }

  /** Messages, texts waiting for the key, or changes that wait for the peer. */
  private hasWaiting(peerId: string): boolean {
    const local = this.localId();
    if (this.pending.has(peerId) || this.pendingChanges.has(peerId)) return true;
    // Only what the queue's flush sends counts (a file offer's card is never sent from it).
    return local !== null && this.deps.cache.queuedMessages(local, peerId).some((m) => m.encrypted);
  }

  /** What must reach a peer even while it is away: over the link, or else to its mailbox. */
  private sendOrDeliverOffline(peerId: string, text: string, messageId?: string): boolean {
    if (this.sendVerified(peerId, text)) return true;
    if (peerId === this.localId()) return false;
    // A link is asked for too: an online peer gets it directly once the link is up,
    // and whichever copy comes second is a duplicate the peer drops.
    this.ctx.wantLink(peerId, "send");
    this.deps.offline?.deliver(peerId, text, messageId);
    return false;
  }

  /** The body of message `messageId` (new or edited) for the peer; bound to that id. */
  private async encryptFor(peerId: string, messageId: string, text: string): Promise<string | null> {
    const key = this.ctx.peerX25519Ref.get(peerId);
    if (!key) return null;
    const body = await this.ctx.bridge.call("encrypt_for_peer", directEncryptArgs(key, peerId, messageId, text));
    if (typeof body !== "string") throw new Error("encrypt_for_peer returned no text");
    return body;
  }

  async sendChatMessage(peerId: string, text: string, replyToId?: string): Promise<void> {
    const identity = this.ctx.identity();
    if (!identity || text.length === 0 || text.length > MAX_BODY_LENGTH) return;
    if (!this.ctx.peerX25519Ref.has(peerId)) {
      const list = this.pending.get(peerId) ?? [];
      if (list.length >= MAX_PENDING_PER_PEER) {
        this.log.webrtc.warn(`too many messages waiting for the key of ${short8(peerId)} — not sent`);
        return;
      }
      const id = this.deps.cache.newMessageId();
      list.push({ id, text, replyTo: replyToId });
      this.pending.set(peerId, list);
      // Kept sealed in the store too: a restart before the peer shows up loses nothing.
      await this.ctx.bridge
        .call("pending_put", { id, target: peerId, text: waitingBody(text, replyToId) })
        .catch((err) => this.log.db.warn("failed to keep the waiting message in the store:", err));
      // The key comes with the link's proof.
      this.ctx.wantLink(peerId, "send");
      this.log.crypto.warn(`no verified key for ${short8(peerId)} — message held until its key exchange`);
      this.changes.notify();
      return;
    }
    await this.storeAndSend(peerId, text, replyToId);
  }

  private async storeAndSend(peerId: string, text: string, replyToId?: string): Promise<void> {
    const identity = this.ctx.identity();
    if (!identity) return;
    const { cache } = this.deps;
    // The id first: the ciphertext is bound to it.
    const draft = cache.createMessage(
      identity.public_key,
      identity.display_name ?? "",
      peerId,
      "",
      true,
      MessageType.Text,
      replyToId || undefined,
    );
    let body: string | null;
    try {
      body = await this.encryptFor(peerId, draft.id, text);
      if (body === null) throw new Error("no key for the peer");
    } catch (err) {
      this.log.crypto.error("encryption failed — message not sent:", err);
      return;
    }
    const message: ChatMessage = { ...draft, body };
    cache.addMessage(message);
    if (peerId !== identity.public_key) this.deps.wrote?.(peerId);
    // The text is known here: the screens (the sidebar's preview, the open
    // conversation) need not ask the core to decrypt it again.
    cache.putDecryptedBody(message, text);
    this.ctx.metrics.increment("messages.sent");
    if (this.canSend(peerId)) {
      if (this.ctx.sendTo(peerId, chatFrame.encode({ message }))) cache.markSent(message.id);
      else this.log.webrtc.warn("failed to send DM");
    } else if (!this.ctx.isLinkOpen(peerId)) {
      this.log.webrtc.warn(`cannot send message to ${short8(peerId)} — no open connection`);
      if (peerId !== identity.public_key) {
        this.ctx.wantLink(peerId, "send");
        this.deps.offline?.deliver(peerId, chatFrame.encode({ message }), message.id);
      }
    }
    if (peerId === identity.public_key && !this.ctx.isLinkOpen(peerId)) cache.markSent(message.id);
  }

  /** The texts a previous run held for peers whose key it did not know: shown again, and sent once it is. */
  private async loadWaiting(): Promise<void> {
    const rows = await this.ctx.bridge.call("pending_list", {});
    if (!Array.isArray(rows)) return;
    const peers = new Set<string>();
    for (const row of rows) {
      const w = parseWaiting(row);
      if (!w || !PEER_ID.test(w.target)) continue;
      const list = this.pending.get(w.target) ?? [];
      if (list.some((p) => p.id === w.id)) continue;
      list.push({ id: w.id, text: w.text, replyTo: w.replyTo });
      this.pending.set(w.target, list);
      peers.add(w.target);
    }
    if (peers.size === 0) return;
    this.changes.notify();
    for (const peerId of peers) {
      if (this.ctx.peerX25519Ref.has(peerId) && this.canSend(peerId)) void this.onKeyVerified(peerId);
      else this.ctx.wantLink(peerId, "send");
    }
  }

  /** Sends what waited for the peer's key, then the queue. */
  private async onKeyVerified(peerId: string): Promise<void> {
    const waiting = this.pending.get(peerId);
    // Without the identity nothing can be sent, and what waits must stay.
    if (waiting && this.ctx.identity() && this.ctx.peerX25519Ref.has(peerId)) {
      this.pending.delete(peerId);
      this.changes.notify();
      for (const p of waiting) {
        await this.storeAndSend(peerId, p.text, p.replyTo);
        await this.ctx.bridge
          .call("pending_take", { ids: [p.id] })
          .catch((err) => this.log.db.warn("failed to drop a sent waiting message from the store:", err));
      }
    }
    this.flushQueue(peerId);
  }

  /**
   * Sends what waits for every peer of another identity with an open, proven
   * link, and asks for a link to each other peer something waits for (written
   * on another device of this identity).
   */
  private flushQueues(): void {
    const local = this.localId();
    const connected = this.ctx.connMgr.getConnectedPeerIds();
    for (const key of connected) {
      // Links to this identity's own devices carry replication only.
      if (key !== local && this.ctx.connMgr.get(key)?.remotePeerId !== local) this.flushQueue(key);
    }
    if (!local) return;
    for (const peerId of this.deps.cache.dmPartners(local)) {
      if (peerId === local || connected.has(peerId) || !/^[0-9a-f]{64}$/.test(peerId)) continue;
      if (this.deps.cache.queuedMessages(local, peerId).some((m) => m.encrypted)) this.ctx.wantLink(peerId, "send");
    }
  }

  /** Sends the queued messages to a peer whose link is open and whose key is proven on it. */
  flushQueue(peerId: string): void {
    const local = this.localId();
    if (!local || !this.canSend(peerId)) return;
    const { cache } = this.deps;
    let sent = 0;
    for (const message of cache.queuedMessages(local, peerId)) {
      if (!message.encrypted) continue; // never on the wire in plain text
      if (!this.ctx.sendTo(peerId, chatFrame.encode({ message }))) {
        this.log.webrtc.warn("failed to flush queued message");
        break;
      }
      cache.markSent(message.id);
      sent += 1;
    }
    if (sent > 0) this.log.cr.info(`flushed ${sent} queued messages to ${short8(peerId)}`);
    this.flushChanges(peerId);
  }

  /** Edits, deletions and reactions waiting for the peer, in the order they were made. */
  pendingChangesFor(peerId: string): ReadonlyArray<PendingChange["frame"]> {
    return (this.pendingChanges.get(peerId) ?? []).map((c) => c.frame);
  }

  /**
   * Holds a change the peer could not be told of now. A later change of the
   * same kind to the same message (or emoji) replaces the earlier one, and a
   * deletion makes the message's earlier edits and reactions moot.
   */
  private holdChange(peerId: string, key: string, messageId: string, { frame, text }: Outgoing): void {
    let list = this.pendingChanges.get(peerId) ?? [];
    list = list.filter((c) => c.key !== key && !(frame.type === "message-deleted" && c.messageId === messageId));
    if (list.length >= MAX_PENDING_CHANGES_PER_PEER) {
      this.log.webrtc.warn(`too many changes waiting for ${short8(peerId)} — ${frame.type} not sent`);
      return;
    }
    list.push({ key, messageId, frame, text });
    this.pendingChanges.set(peerId, list);
  }

  /** Held for the link as well: a peer that comes back before collecting its mailbox gets it at once. */
  private sendOrHold(peerId: string, key: string, messageId: string, change: Outgoing): void {
    if (!this.sendOrDeliverOffline(peerId, change.text)) this.holdChange(peerId, key, messageId, change);
  }

  private flushChanges(peerId: string): void {
    const list = this.pendingChanges.get(peerId);
    if (!list || !this.canSend(peerId)) return;
    let sent = 0;
    for (const change of list) {
      if (!this.ctx.sendTo(peerId, change.text)) break;
      sent += 1;
    }
    if (sent === list.length) this.pendingChanges.delete(peerId);
    else this.pendingChanges.set(peerId, list.slice(sent));
    if (sent > 0) this.log.cr.info(`sent ${sent} queued changes to ${short8(peerId)}`);
  }

  /** Clears the failed mark, writes the record again and sends it when possible. */
  retryMessage(peerId: string, messageId: string): void {
    const { cache } = this.deps;
    const message = cache.getMessage(messageId);
    if (!message) return;
    cache.clearFailed(messageId);
    this.ctx.bridge
      .call("db_add_message", { message })
      .catch((err) => this.log.db.warn("failed to persist retried message:", err));
    if (!message.encrypted) return;
    if (!this.canSend(peerId)) {
      if (!this.ctx.isLinkOpen(peerId)) this.ctx.wantLink(peerId, "send");
      return;
    }
    if (this.ctx.sendTo(peerId, chatFrame.encode({ message }))) cache.markSent(messageId);
    else this.log.webrtc.warn("failed to send encrypted DM");
  }

  sendReaction(peerId: string, messageId: string, emoji: string): void {
    const local = this.localId();
    if (!local) return;
    const { cache } = this.deps;
    const action = cache.hasReacted(messageId, emoji, local) ? "remove" : "add";
    if (action === "remove") cache.removeReaction(messageId, emoji, local);
    else cache.addReaction(messageId, emoji, local);
    const fields = { messageId, emoji, action };
    this.sendOrHold(peerId, `reaction:${messageId}:${emoji}`, messageId, {
      frame: { type: messageReactionFrame.type, ...fields },
      text: messageReactionFrame.encode(fields),
    });
  }

  async sendEditMessage(peerId: string, messageId: string, newText: string): Promise<void> {
    const local = this.localId();
    if (!local || newText.length > MAX_BODY_LENGTH) return;
    if (this.deps.cache.getMessage(messageId)?.senderPeerId !== local) return;
    let body: string | null;
    try {
      body = await this.encryptFor(peerId, messageId, newText);
      if (body === null) throw new Error("no key for the peer");
    } catch (err) {
      this.log.crypto.error("encryption failed — edit not sent:", err);
      return;
    }
    this.deps.cache.editMessage(messageId, body, true);
    const fields = { messageId, newBody: body, encrypted: true };
    this.sendOrHold(peerId, `edit:${messageId}`, messageId, {
      frame: { type: messageEditFrame.type, ...fields },
      text: messageEditFrame.encode(fields),
    });
  }

  /** Deletes locally; the peer is told only of the local identity's own messages. */
  sendDeleteMessage(peerId: string, messageId: string): void {
    const own = this.deps.cache.getMessage(messageId)?.senderPeerId === this.localId();
    this.deps.cache.deleteMessage(messageId);
    if (!own) return;
    const fields = { messageIds: [messageId] };
    this.sendOrHold(peerId, `delete:${messageId}`, messageId, {
      frame: { type: messageDeletedFrame.type, ...fields },
      text: messageDeletedFrame.encode(fields),
    });
  }

  /** On unless switched off in settings; read at each send, so a change counts at once. */
  private sends(key: typeof PrefKey.ReadReceipts | typeof PrefKey.TypingIndicators): boolean {
    return flagEnabled(this.ctx.prefs, key);
  }

  sendReadReceipts(peerId: string): void {
    const local = this.localId();
    if (!local || !this.sends(PrefKey.ReadReceipts)) return;
    for (const ids of chunkIds(this.deps.cache.receivedIdsFrom(peerId, local))) {
      this.sendVerified(peerId, messageReadFrame.encode({ messageIds: ids }));
    }
  }

  sendGroupReadReceipts(groupId: string): void {
    const local = this.localId();
    if (!local || !this.sends(PrefKey.ReadReceipts)) return;
    for (const [sender, all] of this.deps.cache.groupReceivedIdsBySender(groupId, local)) {
      for (const ids of chunkIds(all)) this.sendVerified(sender, messageReadFrame.encode({ messageIds: ids }));
    }
  }

  sendTypingIndicator(peerId: string, isTyping: boolean): void {
    if (!this.sends(PrefKey.TypingIndicators)) return;
    this.sendVerified(peerId, typingFrame.encode({ isTyping }));
  }

  // ---- receiving ---------------------------------------------------------------

  private reject(from: string, why: string): void {
    this.log.webrtc.warn(`rejected chat message from ${short8(from)} — ${why}`);
    this.ctx.metrics.increment("webrtc.rejected");
  }

  /** Why a received record may not be stored, or null when it may. */
  private refusal(from: string, m: Record<string, unknown>): string | null {
    const local = this.localId();
    if (!local) return "no identity loaded";
    if (!isUlid(m.id)) return "malformed id";
    if (!isInteger(m.timestamp)) return "timestamp is not an integer";
    if (!isMessageTime(m.timestamp)) return "timestamp out of range";
    if (m.messageType !== undefined && m.messageType !== MessageType.Text) return "not a text message";
    if (m.replyTo !== undefined && m.replyTo !== null && m.replyTo !== "" && !isUlid(m.replyTo))
      return "malformed reply id";
    if (m.encrypted !== true) return "not encrypted";
    if (!isCurrentCiphertext(m.body)) return "ciphertext of an old or unknown format";
    const recipient = m.recipientPeerId as string;
    if (recipient !== local) {
      const members = this.deps.groupMembers?.(recipient);
      if (!members || !members.includes(from)) return "not addressed to us";
    }
    return null;
  }

  /** Whether `record`, addressed to a known group, is signed by its author. */
  private async signedByAuthor(record: ChatMessage): Promise<boolean> {
    return (await this.deps.verifyGroupMessage?.(record)) === true;
  }

  async receiveChat(from: string, frame: PeerMessage): Promise<void> {
    const m = frame.message as Record<string, unknown>;
    const why = this.refusal(from, m);
    if (why) return this.reject(from, why);
    const record: ChatMessage = {
      id: m.id as string,
      senderPeerId: from,
      senderName: m.senderName as string,
      recipientPeerId: m.recipientPeerId as string,
      body: m.body as string,
      timestamp: m.timestamp as number,
      encrypted: true,
      messageType: MessageType.Text,
      ...(isNonEmptyString(m.replyTo) ? { replyTo: m.replyTo } : {}),
    };
    const { cache } = this.deps;
    if (this.deps.groupMembers?.(record.recipientPeerId) !== undefined && !(await this.signedByAuthor(record))) {
      return this.reject(from, "not signed by its sender");
    }
    if (record.senderName) cache.rememberDisplayName(from, record.senderName);
    if (!cache.addMessage(record)) {
      // Already here (or deleted): confirm it again so the sender stops re-sending.
      const cached = cache.getMessage(record.id);
      if (!cached || cached.senderPeerId === from) this.sendDeliveredOnceStored(from, record.id);
      return;
    }
    const group = this.deps.groupMembers?.(record.recipientPeerId) !== undefined;
    cache.incrementUnread(group ? record.recipientPeerId : from);
    this.deps.alerts?.newMessage(
      from,
      record.senderName || cache.displayLabel(from),
      () => this.notificationText(record, group),
      group ? record.recipientPeerId : from,
    );
    this.sendDeliveredOnceStored(from, record.id);
  }

  /**
   * "message-delivered" tells the sender it may stop trying: it goes out only
   * once the message is in the store, and never for one whose write failed.
   */
  private sendDeliveredOnceStored(from: string, id: string): void {
    void this.deps.cache.whenStored(id).then((stored) => {
      if (stored) this.sendDelivered(from, id);
    });
  }

  /**
   * The text a notification shows for a received message: its decrypted body
   * (kept for the conversation view too), or "New encrypted message" when it
   * cannot be decrypted.
   */
  private async notificationText(record: ChatMessage, group: boolean): Promise<string> {
    try {
      let text: string | null = null;
      if (group) {
        text = (await this.deps.decryptGroup?.(record)) ?? null;
      } else {
        const key = this.deps.keys.getPeerX25519Key(record.senderPeerId);
        if (key) {
          const local = this.localId() ?? record.recipientPeerId;
          const plain = await this.ctx.bridge.call(
            MessageCommand.DecryptFromPeer,
            directDecryptArgs(record, local, key, false),
          );
          if (typeof plain === "string") text = plain;
        }
      }
      if (text === null) return ENCRYPTED_MESSAGE_TEXT;
      this.deps.cache.putDecryptedBody(record, text);
      return text;
    } catch (error) {
      this.log.crypto.warn("failed to decrypt for notification", error);
      return ENCRYPTED_MESSAGE_TEXT;
    }
  }

  private sendDelivered(peerId: string, id: string): void {
    this.delivered.add(peerId, id);
  }

  /**
   * The peer's own messages that reached this side by history sync: each is
   * confirmed once it is in the store, as one that came in a chat frame is.
   */
  confirmReceived(from: string, ids: readonly string[]): void {
    for (const id of ids) this.sendDeliveredOnceStored(from, id);
  }

  /**
   * The peer listed these ids among those its store holds (its history-sync
   * request): those of the local identity's messages to it are delivered,
   * also ones whose receipt was lost, before a restart or on a closed link.
   */
  markHeldBy(from: string, ids: readonly string[]): void {
    const local = this.localId();
    // What another device of this identity holds was delivered to nobody.
    if (!local || from === local) return;
    const own = this.ownMessagesTo(from, local, ids);
    if (own.length > 0) this.deps.cache.markDelivered(own);
  }

  /** The ids of the local identity's messages sent to `peerId` (or to a group it belongs to). */
  private ownMessagesTo(peerId: string, local: string, ids: readonly string[]): string[] {
    const { cache } = this.deps;
    return ids.filter((id) => {
      if (!isUlid(id)) return false;
      const message = cache.getMessage(id);
      if (!message || message.senderPeerId !== local) return false;
      if (message.recipientPeerId === peerId) return true;
      return this.deps.groupMembers?.(message.recipientPeerId)?.includes(peerId) ?? false;
    });
  }

  /** Marks only ids of the local identity's messages sent to that peer (or to a group it belongs to). */
  receiveReceipt(
    from: string,
    m: FrameOf<typeof messageReadFrame | typeof messageDeliveredFrame>,
    kind: "delivered" | "read",
  ): void {
    const local = this.localId();
    if (!local) return;
    const ids = this.ownMessagesTo(from, local, m.messageIds);
    if (ids.length === 0) return;
    if (kind === "delivered") this.deps.cache.markDelivered(ids);
    else this.deps.cache.markRead(ids);
  }

  /** A group message may be changed only by someone who is still a member of its group. */
  private outsideGroup(from: string, message: ChatMessage | undefined): boolean {
    if (!message) return false;
    const members = this.deps.groupMembers?.(message.recipientPeerId);
    return members !== undefined && !members.includes(from);
  }

  receiveReaction(from: string, m: FrameOf<typeof messageReactionFrame>): void {
    const { messageId, emoji } = m;
    if (!isUlid(messageId)) return;
    if (this.outsideGroup(from, this.deps.cache.getMessage(messageId))) return;
    const action = m.action === "remove" ? "remove" : "add";
    // The count of changes applied so far tells add, remove and add again apart.
    const triple = `${from}:${messageId}:${emoji}`;
    const applied = this.reactionCounters.get(triple) ?? 0;
    if (this.deps.guard.isDuplicate(`reaction:${action}:${triple}:${applied}`)) return;
    const { cache } = this.deps;
    const changed =
      action === "remove" ? cache.removeReaction(messageId, emoji, from) : cache.addReaction(messageId, emoji, from);
    if (!changed) return;
    this.reactionCounters.delete(triple);
    this.reactionCounters.set(triple, applied + 1);
    if (this.reactionCounters.size > MAX_REACTION_COUNTERS) {
      const oldest = this.reactionCounters.keys().next().value;
      if (oldest !== undefined) this.reactionCounters.delete(oldest);
    }
  }

  async receiveEdit(from: string, m: FrameOf<typeof messageEditFrame>): Promise<void> {
    const { messageId, newBody } = m;
    if (!isUlid(messageId)) return;
    if (this.deps.guard.isDuplicate(`edit:${from}:${messageId}:${newBody}`)) return;
    const { cache } = this.deps;
    const cached = cache.getMessage(messageId);
    if (!cached) return;
    if (cached.senderPeerId !== from) {
      this.log.webrtc.warn(`rejected message-edit from ${short8(from)} — not the original sender`);
      return;
    }
    if (this.outsideGroup(from, cached)) return;
    // An encrypted message stays encrypted, in the current format.
    if (m.encrypted !== true || !isCurrentCiphertext(newBody)) return;
    // A group message's new body is signed by its author like the first one.
    if (
      this.deps.groupMembers?.(cached.recipientPeerId) !== undefined &&
      !(await this.signedByAuthor({ ...cached, body: newBody }))
    ) {
      return this.reject(from, "edit not signed by its sender");
    }
    if (!cache.getMessage(messageId)) return;
    cache.editMessage(messageId, newBody, true);
  }

  receiveDeletion(from: string, m: FrameOf<typeof messageDeletedFrame>): void {
    const { cache, guard } = this.deps;
    for (const id of m.messageIds) {
      if (!isUlid(id) || guard.isDuplicate(`delete:${from}:${id}`)) continue;
      const cached = cache.getMessage(id);
      if (!cached) continue;
      if (cached.senderPeerId !== from) {
        this.log.webrtc.warn(`rejected message-deleted from ${short8(from)} — not the original sender`);
        continue;
      }
      if (this.outsideGroup(from, cached)) continue;
      cache.deleteMessage(id);
    }
  }
}
