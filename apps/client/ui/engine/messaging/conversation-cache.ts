import { ChangeNotifier } from "../change-notifier";
import type { ChatMessage } from "./chat-message";
import { directDecryptArgs } from "./cipher-context";
import type { CommandBridge, KnownKeyRow } from "../core/bridge";
import { CommandError } from "../core/errors";
import type { Logger, LoggerFactory } from "../core/logger";
import type { Metrics } from "../core/metrics";
import { cryptoRandomBytes, isUlid, newUlid, ulidTimePrefix, type RandomBytes } from "../core/random";
import { idleScheduler, type IdleScheduler, type TimerHandle, type Timers } from "../core/timers";
import { MARK_BATCH_COMMAND, MarkWriter } from "./mark-writer";
import { messageRowsOf } from "./message-rows";
import { clampMessageTime, isMessageTime } from "./validators";

export type { ChatMessage } from "./chat-message";

export const MAX_CACHED_MESSAGES = 50_000;
export const MAX_EVICTION_BATCH = 5_000;
export const MAX_TOMBSTONES = 50_000;
export const MAX_SENT_IDS = 10_000;
export const MAX_DECRYPTED_BODIES = 5_000;
export const PERSIST_ATTEMPTS = 3;
/** The pause before attempt n + 1 is n times this. */
export const PERSIST_RETRY_STEP_MS = 1_000;

/** Store commands the cache issues, with their argument keys in comments. */
export const MessageCommand = {
  AddMessage: "db_add_message", // {message}
  AddMessages: "db_add_messages", // {messages} → number added
  MarkDeliveredBatch: MARK_BATCH_COMMAND, // {ids, status} → number of marks that rose, by the MarkWriter
  EditMessage: "db_edit_message", // {id, newBody, encrypted, editedAt}
  DeleteSingleMessage: "db_delete_single_message", // {id}
  DeleteMessagesForPeer: "db_delete_messages_for_peer", // {peerId1, peerId2}
  ClearMessages: "db_clear_messages", // {}
  ClearDeletedMessages: "db_clear_deleted_messages", // {}
  PruneDeletedIds: "db_prune_deleted_ids", // {maxKeep} → number removed
  GetDeletedMessageIds: "db_get_deleted_message_ids", // {} → ids
  // Both lists are asked for in their compact form ({form: "compact"}, see message-rows.ts).
  GetAllMessages: "db_get_all_messages", // {form?} → ChatMessageRow[] ascending
  GetMessagesSince: "db_get_messages_since", // {lastId, form?} → ChatMessageRow[] ascending
  AddReaction: "db_add_reaction", // {messageId, emoji, peerId}
  RemoveReaction: "db_remove_reaction", // {messageId, emoji, peerId}
  GetAllReactions: "db_get_all_reactions", // {} → ReactionRow[]
  // {remoteX25519PublicHex, remotePeerId, ciphertextHex, senderPeerId, messageId, kind, fromStore} → text
  DecryptFromPeer: "decrypt_from_peer",
} as const;

/** Where a deleted message stood in its conversation. */
export interface DeletedTrace {
  readonly id: string;
  readonly senderPeerId: string;
  readonly timestamp: number;
}

const NO_TRACES: readonly DeletedTrace[] = [];
/** Marks kept per conversation; older ones go first. */
const MAX_TRACES = 500;

/** A stored message as `db_get_all_messages` and `db_get_messages_since` return it. */
export type ChatMessageRow = ChatMessage & {
  readonly edited: boolean;
  readonly editedAt: number;
  readonly deliveryStatus: number;
};

/** A stored reaction (`db_get_all_reactions`). */
export interface ReactionRow {
  messageId: string;
  emoji: string;
  peerId: string;
}

export const MessageType = { Text: "text", FileOffer: "file-offer" } as const;

/** The store's delivery codes; the highest one reached is kept. */
export enum DeliveryCode {
  None = 0,
  Sent = 1,
  Delivered = 2,
  Read = 3,
}

/**
 * What the message view shows beside a message of the local identity.
 * "queued": not yet sent; "failed": the store refused it three times
 * (memory only, cleared by a retry).
 */
/** "not-saved": someone else's message whose store write failed; it is lost at the next start. */
export type DeliveryStatus = "queued" | "sent" | "delivered" | "read" | "failed" | "not-saved";

/** A store call's outcome: its value, or the error it failed with. */
type Settled = { value: unknown } | { error: unknown };

/** The read side of a `ChangeNotifier`. */
export type ChangeSource = Pick<ChangeNotifier, "subscribe" | "getVersion">;

export interface ConversationCacheDeps {
  bridge: CommandBridge;
  loggers: LoggerFactory;
  metrics: Metrics;
  timers: Timers;
  randomBytes?: RandomBytes;
  /** Whether a recipient id names a group the group store knows now. */
  isKnownGroup?: (groupId: string) => boolean;
  /** Defaults to the page's idle callback (with a deadline), or the next turn of `timers`. */
  idle?: IdleScheduler;
}

/** The conversation key of two peers: both ids joined by ":", the smaller first. */
export function directKey(a: string, b: string): string {
  return a < b ? `${a}:${b}` : `${b}:${a}`;
}

export function groupKey(groupId: string): string {
  return `group:${groupId}`;
}

/** The key a decrypted body is kept under; an edit gets a key of its own. */
export function decryptionKey(message: ChatMessage): string {
  return message.edited ? `${message.id}:${message.editedAt}` : message.id;
}

/** The first position whose id is not smaller than `id`. */
function lowerBound(list: readonly ChatMessage[], id: string): number {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    const at = list[mid];
    if (at !== undefined && at.id < id) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** Inserts in id order; appending when the id is the largest is the common case. */
function insertOrdered(list: ChatMessage[], message: ChatMessage): void {
  const last = list.at(-1);
  if (last === undefined || last.id < message.id) list.push(message);
  else list.splice(lowerBound(list, message.id), 0, message);
}

function positionOf(list: readonly ChatMessage[], id: string): number {
  const i = lowerBound(list, id);
  return list[i]?.id === id ? i : -1;
}

/** Drops the oldest entries of an insertion-ordered set beyond `max`. */
function trimOldest(set: Set<string>, max: number): void {
  if (set.size <= max) return;
  const it = set.values();
  while (set.size > max) set.delete(it.next().value as string);
}

/** Adds to an insertion-ordered set and drops the oldest entries beyond `max`. */
function addBounded(set: Set<string>, id: string, max: number): void {
  set.add(id);
  trimOldest(set, max);
}

/** Whether a store row has the fields the cache relies on and a well-formed id. */
function isUsableRow(row: unknown): row is ChatMessage {
  if (typeof row !== "object" || row === null) return false;
  const r = row as Record<string, unknown>;
  return (
    isUlid(r.id) &&
    typeof r.senderPeerId === "string" &&
    typeof r.recipientPeerId === "string" &&
    typeof r.body === "string"
  );
}

/**
 * The row with its times in range: rows stored before times were checked on
 * the way in (or merged from a device that did not check them) are shown at
 * the nearest valid time instead of breaking every screen that formats them.
 */
function withValidTimes(row: ChatMessage): ChatMessage {
  const editedOk = typeof row.editedAt !== "number" || isMessageTime(row.editedAt);
  if (isMessageTime(row.timestamp) && editedOk) return row;
  return {
    ...row,
    timestamp: clampMessageTime(row.timestamp),
    ...(editedOk ? {} : { editedAt: clampMessageTime(row.editedAt) }),
  };
}

function payloadOf(m: ChatMessage): Record<string, unknown> {
  return {
    id: m.id,
    senderPeerId: m.senderPeerId,
    senderName: m.senderName,
    recipientPeerId: m.recipientPeerId,
    body: m.body,
    timestamp: m.timestamp,
    encrypted: m.encrypted,
    messageType: m.messageType,
    replyTo: m.replyTo ?? "",
  };
}

/**
 * The engine's in-memory image of the message store: every message, indexed
 * by conversation, with delivery marks, reactions, unread counts, decrypted
 * bodies and the names seen on messages.
 *
 * Memory is authoritative while the client runs. Every change is made in
 * memory before the method returns and written through to the store without
 * waiting; a failed write is logged and never undoes the change. A new
 * message's write is retried (three attempts), and its final failure shows as
 * the "failed" mark. Delivery marks go to the store in batches on the next
 * turn (`MarkWriter`), retried the same way; their final failure is logged
 * and counted.
 *
 * Message ids must be canonical ULIDs: an id of another form could sort
 * after every real one, and every id compares the same here and in SQLite.
 */
const PEER_ID = /^[0-9a-f]{64}$/;

export class ConversationCache {
  private readonly bridge: CommandBridge;
  private readonly timers: Timers;
  private readonly metrics: Metrics;
  private readonly log: Logger;
  private readonly cryptoLog: Logger;
  private readonly randomBytes: RandomBytes;
  private readonly isKnownGroup: (groupId: string) => boolean;
  private readonly idle: IdleScheduler;

  private readonly messageNotifier = new ChangeNotifier();
  private readonly reactionNotifier = new ChangeNotifier();
  private readonly unreadNotifier = new ChangeNotifier();
  readonly messageChanges: ChangeSource = this.messageNotifier;
  readonly reactionChanges: ChangeSource = this.reactionNotifier;
  readonly unreadChanges: ChangeSource = this.unreadNotifier;
  private readonly writesNotifier = new ChangeNotifier();
  /** Notified whenever the number of writes still pending may have changed. */
  readonly writeChanges: ChangeSource = this.writesNotifier;
  private persisting = 0;
  private readonly marks: MarkWriter;
  /** Message id → its store write in flight (true once stored, false when it failed or was dropped). */
  private readonly storing = new Map<string, Promise<boolean>>();

  /** Every cached message, ascending by id. */
  private messages: ChatMessage[] = [];
  /** Record by id; its keys are the known ids. */
  private readonly byId = new Map<string, ChatMessage>();
  /** Conversation key → that conversation's messages, ascending by id. */
  private readonly index = new Map<string, ChatMessage[]>();
  /** Ids also indexed under their recipient's group key. */
  private readonly inGroup = new Set<string>();
  /** Tombstones, oldest first. */
  private readonly deleted = new Set<string>();
  /**
   * Conversation key → where its deleted messages stood, so the screens can
   * leave a mark in their place. Kept while the program runs: the store keeps
   * only the tombstone's id, which says nothing of the conversation.
   */
  private traces = new Map<string, readonly DeletedTrace[]>();
  private readonly sent = new Set<string>();
  private readonly delivered = new Set<string>();
  private readonly read = new Set<string>();
  private readonly failed = new Set<string>();
  private readonly decrypted = new Map<string, string>();
  /** Conversation key → the list handed out, until that conversation changes. */
  private readonly snapshots = new Map<string, readonly ChatMessage[]>();
  private unread: ReadonlyMap<string, number> = new Map();
  private readonly names = new Map<string, string>();
  /** Names found on messages, valid for one version of the message notifier. */
  private senderNames = new Map<string, string>();
  private senderNamesVersion = -1;
  private readonly reactions = new Map<string, Map<string, Set<string>>>();
  private readonly reactionViews = new Map<string, ReadonlyMap<string, readonly string[]>>();

  private readonly changeListeners = new Set<() => void>();
  private readonly mergeListeners = new Set<() => void>();
  private cancelEviction: (() => void) | null = null;
  private readonly retryTimers = new Set<TimerHandle>();
  /** Bumped by `clearAllMessages`, so writes that were still retrying stop. */
  private generation = 0;
  private disposed = false;

  constructor(deps: ConversationCacheDeps) {
    this.bridge = deps.bridge;
    this.timers = deps.timers;
    this.metrics = deps.metrics;
    this.log = deps.loggers.get("db");
    this.cryptoLog = deps.loggers.get("crypto");
    this.randomBytes = deps.randomBytes ?? cryptoRandomBytes;
    this.isKnownGroup = deps.isKnownGroup ?? (() => false);
    this.idle = deps.idle ?? idleScheduler(deps.timers);
    this.marks = new MarkWriter(this.bridge, this.timers, this.log, this.metrics, {
      attempts: PERSIST_ATTEMPTS,
      stepMs: PERSIST_RETRY_STEP_MS,
    });
    this.marks.changes.subscribe(() => this.writesNotifier.notify());
  }

  /**
   * Stops the scheduled eviction and the pending retries of new messages;
   * delivery marks not yet stored go out now (see `MarkWriter.dispose`).
   */
  dispose(): void {
    this.disposed = true;
    this.cancelEviction?.();
    this.cancelEviction = null;
    for (const handle of this.retryTimers) this.timers.clearTimeout(handle);
    this.retryTimers.clear();
    this.marks.dispose();
  }

  // ---- records -------------------------------------------------------------

  /** A new ULID from the engine's clock and random source. */
  newMessageId(): string {
    return newUlid(this.timers.now(), this.randomBytes);
  }

  /** A new record with a fresh id and the current time; nothing is cached. */
  createMessage(
    senderPeerId: string,
    senderName: string,
    recipientPeerId: string,
    body: string,
    encrypted = false,
    messageType: string = MessageType.Text,
    replyTo?: string,
  ): ChatMessage {
    const message: ChatMessage = {
      id: this.newMessageId(),
      senderPeerId,
      senderName,
      recipientPeerId,
      body,
      timestamp: this.timers.now(),
      encrypted,
      messageType,
    };
    return replyTo ? { ...message, replyTo } : message;
  }

  /** The local record of a file offer: its body is the JSON of {fileId, fileName, fileSize}. */
  createFileOfferMessage(
    senderPeerId: string,
    senderName: string,
    recipientPeerId: string,
    fileId: string,
    fileName: string,
    fileSize: number,
  ): ChatMessage {
    const body = JSON.stringify({ fileId, fileName, fileSize });
    return this.createMessage(senderPeerId, senderName, recipientPeerId, body, false, MessageType.FileOffer);
  }

  // ---- messages ------------------------------------------------------------

  /**
   * Caches a new message and starts its write to the store. Returns false,
   * changing nothing, when the id is not a canonical ULID, is already cached
   * or is a tombstone.
   */
  addMessage(message: ChatMessage): boolean {
    const { id } = message;
    if (!isUlid(id) || this.byId.has(id) || this.deleted.has(id)) return false;
    const record: ChatMessage = { ...message };
    this.byId.set(id, record);
    insertOrdered(this.messages, record);
    this.indexMessage(record);
    this.checkEviction();
    this.metrics.increment("messages.received");
    this.messageNotifier.notify();
    this.track([id], this.persistMessage(record));
    this.changedHere();
    return true;
  }

  /**
   * Whether the message is in the store: waits for its write (with the
   * retries) when one is in flight. A "message-delivered" promises that the
   * message is kept, so it waits for this.
   */
  whenStored(id: string): Promise<boolean> {
    return this.storing.get(id) ?? Promise.resolve(this.byId.has(id) && !this.failed.has(id));
  }

  /**
   * Whether the cached message is in the store now: its write has succeeded
   * (or it was loaded from there), none is in flight and none failed.
   */
  isStored(id: string): boolean {
    return this.byId.has(id) && !this.storing.has(id) && !this.failed.has(id);
  }

  private track(ids: readonly string[], write: Promise<boolean>): void {
    for (const id of ids) this.storing.set(id, write);
    void write.finally(() => {
      for (const id of ids) if (this.storing.get(id) === write) this.storing.delete(id);
    });
  }

  /**
   * `addMessage` for many records at once (a history-sync answer): caches
   * those it would accept, in one pass with one notification, and writes them
   * to the store in one command, retried as a single message's write is.
   * Returns how many were added.
   */
  addMessages(messages: readonly ChatMessage[]): number {
    const added: ChatMessage[] = [];
    for (const message of messages) {
      const { id } = message;
      if (!isUlid(id) || this.byId.has(id) || this.deleted.has(id)) continue;
      const record: ChatMessage = { ...message };
      this.byId.set(id, record);
      insertOrdered(this.messages, record);
      this.indexMessage(record);
      added.push(record);
    }
    if (added.length === 0) return 0;
    this.checkEviction();
    this.metrics.increment("messages.received", added.length);
    this.messageNotifier.notify();
    this.track(
      added.map((m) => m.id),
      this.persistMessages(added),
    );
    this.changedHere();
    return added.length;
  }

  /**
   * Calls `listener` after each message this cache writes to the store: a
   * new one, an edit, a deletion, a delivery or read mark (not rows loaded
   * from the store). Returns its removal.
   */
  onStoreChange(listener: () => void): () => void {
    this.changeListeners.add(listener);
    return () => this.changeListeners.delete(listener);
  }

  private changedHere(): void {
    for (const listener of [...this.changeListeners]) listener();
  }

  /**
   * Calls `listener` after rows another device of this identity wrote were
   * merged into the cache (among them messages it could not send itself).
   * Returns its removal.
   */
  onMerge(listener: () => void): () => void {
    this.mergeListeners.add(listener);
    return () => this.mergeListeners.delete(listener);
  }

  /**
   * Deletions made on another device of this identity: a cached message is
   * deleted as by `deleteMessage`; an id that is not cached still gets its
   * tombstone, in memory and in the store, so that no peer can bring it back.
   */
  recordDeletions(ids: Iterable<string>): void {
    let tombstoned = false;
    for (const id of ids) {
      if (this.deleteMessage(id) || this.deleted.has(id) || !isUlid(id)) continue;
      addBounded(this.deleted, id, MAX_TOMBSTONES);
      tombstoned = true;
      this.write(MessageCommand.DeleteSingleMessage, { id }, (e) =>
        this.log.error("failed to persist message deletion:", e),
      );
    }
    if (tombstoned) this.messageNotifier.notify();
  }

  getMessage(id: string): ChatMessage | undefined {
    return this.byId.get(id);
  }

  /** Replaces the body of a cached message and marks it edited; false when not cached. */
  editMessage(id: string, body: string, encrypted = false): boolean {
    const old = this.byId.get(id);
    if (!old) return false;
    const editedAt = this.timers.now();
    const record: ChatMessage = { ...old, body, encrypted, edited: true, editedAt };
    this.replaceRecord(old, record);
    this.messageNotifier.notify();
    this.write(MessageCommand.EditMessage, { id, newBody: body, encrypted, editedAt }, (e) =>
      this.log.error("failed to persist message edit:", e),
    );
    this.changedHere();
    return true;
  }

  /** Deletes a cached message and leaves a tombstone; false (and no tombstone) when not cached. */
  deleteMessage(id: string): boolean {
    const record = this.byId.get(id);
    if (!record) return false;
    // Taken before `forget`, which drops the group membership keysOf reads.
    const keys = this.keysOf(record);
    const at = positionOf(this.messages, id);
    if (at >= 0) this.messages.splice(at, 1);
    for (const key of keys) {
      const list = this.index.get(key);
      const i = list ? positionOf(list, id) : -1;
      if (i >= 0) list!.splice(i, 1);
      this.dropKeyIfEmpty(key);
      this.snapshots.delete(key);
    }
    if (this.forget(id)) this.reactionNotifier.notify();
    const trace: DeletedTrace = { id, senderPeerId: record.senderPeerId, timestamp: record.timestamp };
    for (const key of keys) {
      const kept = this.traces.get(key) ?? [];
      this.traces.set(
        key,
        [...kept, trace].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0)).slice(-MAX_TRACES),
      );
    }
    this.messageNotifier.notify();
    this.write(MessageCommand.DeleteSingleMessage, { id }, (e) =>
      this.log.error("failed to persist message deletion:", e),
    );
    this.changedHere();
    return true;
  }

  /** Deletes the whole direct conversation of the two peers, leaving tombstones. Groups stay. */
  clearConversation(localPeerId: string, peerId: string): void {
    const key = directKey(localPeerId, peerId);
    // A cleared chat is empty: no marks of what was deleted before either.
    if (this.traces.delete(key)) this.messageNotifier.notify();
    const removed = this.index.get(key) ?? [];
    if (removed.length > 0) {
      const gone = new Set<string>();
      const touched = new Set<string>();
      for (const m of removed) {
        gone.add(m.id);
        for (const k of this.keysOf(m)) touched.add(k);
      }
      // One pass over each list instead of a splice per message.
      this.messages = this.messages.filter((m) => !gone.has(m.id));
      for (const k of touched) {
        const list = this.index.get(k);
        if (list)
          this.index.set(
            k,
            list.filter((m) => !gone.has(m.id)),
          );
        this.dropKeyIfEmpty(k);
        this.snapshots.delete(k);
      }
      let reactionsDropped = false;
      for (const id of gone) if (this.forget(id)) reactionsDropped = true;
      if (reactionsDropped) this.reactionNotifier.notify();
      this.messageNotifier.notify();
    }
    this.write(MessageCommand.DeleteMessagesForPeer, { peerId1: localPeerId, peerId2: peerId }, (e) =>
      this.log.error("failed to delete messages for peer:", e),
    );
  }

  /**
   * Deletes every message, its marks, reactions and decrypted bodies, and
   * every tombstone, in memory and then in the store. Unread counts and names
   * stay.
   */
  async clearAllMessages(): Promise<void> {
    this.generation += 1;
    this.messages = [];
    this.byId.clear();
    this.index.clear();
    this.inGroup.clear();
    this.decrypted.clear();
    this.reactions.clear();
    this.reactionViews.clear();
    this.sent.clear();
    this.delivered.clear();
    this.read.clear();
    this.failed.clear();
    this.deleted.clear();
    this.traces = new Map();
    this.snapshots.clear();
    this.marks.clear();
    this.messageNotifier.notify();
    this.reactionNotifier.notify();
    try {
      await this.bridge.call(MessageCommand.ClearMessages, {});
      await this.bridge.call(MessageCommand.ClearDeletedMessages, {});
    } catch (e) {
      this.log.error("failed to clear messages from database:", e);
    }
  }

  // ---- delivery marks ------------------------------------------------------

  markSent(id: string): void {
    addBounded(this.sent, id, MAX_SENT_IDS);
    this.touchMessage(id);
    this.messageNotifier.notify();
    this.marks.add(id, DeliveryCode.Sent);
    this.changedHere();
  }

  /** Marks ids delivered (and sent); ids that are not cached are marked all the same. */
  markDelivered(ids: readonly string[]): void {
    let fresh = false;
    for (const id of ids) {
      if (this.delivered.has(id)) continue;
      this.delivered.add(id);
      addBounded(this.sent, id, MAX_SENT_IDS);
      this.touchMessage(id);
      this.marks.add(id, DeliveryCode.Delivered);
      fresh = true;
    }
    if (!fresh) return;
    this.messageNotifier.notify();
    this.changedHere();
  }

  /** Marks ids read (and delivered); ids that are not cached are marked all the same. */
  markRead(ids: readonly string[]): void {
    let fresh = false;
    for (const id of ids) {
      if (this.read.has(id)) continue;
      this.read.add(id);
      this.delivered.add(id);
      this.touchMessage(id);
      this.marks.add(id, DeliveryCode.Read);
      fresh = true;
    }
    if (!fresh) return;
    this.messageNotifier.notify();
    this.changedHere();
  }

  /** Memory only: the store has no code for "failed". */
  markFailed(id: string): void {
    this.failed.add(id);
    this.touchMessage(id);
    this.messageNotifier.notify();
  }

  clearFailed(id: string): void {
    this.failed.delete(id);
    this.touchMessage(id);
    this.messageNotifier.notify();
  }

  isSent(id: string): boolean {
    return this.sent.has(id);
  }

  /**
   * The mark the message view shows: none for other people's messages and
   * for a note to oneself that was never sent; otherwise the strongest of
   * failed, read, delivered, sent, and queued when none applies.
   */
  deliveryStatusOf(message: ChatMessage, localPeerId: string): DeliveryStatus | null {
    const { id } = message;
    if (message.senderPeerId !== localPeerId) return this.failed.has(id) ? "not-saved" : null;
    if (message.recipientPeerId === localPeerId && !this.sent.has(id)) return null;
    if (this.failed.has(id)) return "failed";
    if (this.read.has(id)) return "read";
    if (this.delivered.has(id)) return "delivered";
    if (this.sent.has(id)) return "sent";
    return "queued";
  }

  // ---- conversation queries ------------------------------------------------

  /** The direct conversation, ascending; the same list object until that conversation changes. */
  conversationMessages(localPeerId: string, peerId: string): readonly ChatMessage[] {
    return this.snapshot(directKey(localPeerId, peerId));
  }

  /** Where the direct conversation's deleted messages stood, ascending; the same list until one more is deleted. */
  deletedTraces(localPeerId: string, peerId: string): readonly DeletedTrace[] {
    return this.traces.get(directKey(localPeerId, peerId)) ?? NO_TRACES;
  }

  /** Where the group's deleted messages stood, ascending. */
  groupDeletedTraces(groupId: string): readonly DeletedTrace[] {
    return this.traces.get(groupKey(groupId)) ?? NO_TRACES;
  }

  /** The group conversation, ascending; the same list object until that conversation changes. */
  groupMessages(groupId: string): readonly ChatMessage[] {
    return this.snapshot(groupKey(groupId));
  }

  /** The direct conversation's newest message, without copying the list (the sidebar asks at every change). */
  newestDirect(localPeerId: string, peerId: string): ChatMessage | undefined {
    const list = this.list(directKey(localPeerId, peerId));
    return list[list.length - 1];
  }

  /** The group conversation's newest message, without copying the list. */
  newestInGroup(groupId: string): ChatMessage | undefined {
    const list = this.list(groupKey(groupId));
    return list[list.length - 1];
  }

  /** The ids a history sync offers: the direct conversation, then each group's new ones. */
  knownIdsForSync(localPeerId: string, peerId: string, groupIds: readonly string[]): string[] {
    const ids = this.list(directKey(localPeerId, peerId)).map((m) => m.id);
    const seen = new Set(ids);
    for (const groupId of groupIds) {
      for (const m of this.list(groupKey(groupId))) {
        if (seen.has(m.id)) continue;
        seen.add(m.id);
        ids.push(m.id);
      }
    }
    return ids;
  }

  /** The messages the other side of a history sync lacks, direct first, then group by group. */
  missingForSync(
    localPeerId: string,
    peerId: string,
    knownIds: Iterable<string>,
    groupIds: readonly string[],
  ): ChatMessage[] {
    const skip = new Set(knownIds);
    const out = this.list(directKey(localPeerId, peerId)).filter((m) => !skip.has(m.id));
    for (const m of out) skip.add(m.id);
    for (const groupId of groupIds) {
      for (const m of this.list(groupKey(groupId))) {
        if (skip.has(m.id)) continue;
        skip.add(m.id);
        out.push(m);
      }
    }
    return out;
  }

  /** The local identity's messages to the peer that carry no mark at all. */
  queuedMessages(localPeerId: string, peerId: string): ChatMessage[] {
    return this.list(directKey(localPeerId, peerId)).filter(
      (m) =>
        m.senderPeerId === localPeerId &&
        !this.sent.has(m.id) &&
        !this.delivered.has(m.id) &&
        !this.read.has(m.id) &&
        !this.failed.has(m.id),
    );
  }

  /** Ids of the peer's messages to the local identity, file offers left out. */
  receivedIdsFrom(peerId: string, localPeerId: string): string[] {
    // The pair's direct list holds exactly the messages between the two.
    return this.list(directKey(peerId, localPeerId))
      .filter(
        (m) =>
          m.senderPeerId === peerId && m.recipientPeerId === localPeerId && m.messageType !== MessageType.FileOffer,
      )
      .map((m) => m.id);
  }

  /** For a group: each other sender → the ids of their messages, file offers left out. */
  groupReceivedIdsBySender(groupId: string, localPeerId: string): Map<string, string[]> {
    const bySender = new Map<string, string[]>();
    for (const m of this.list(groupKey(groupId))) {
      if (m.senderPeerId === localPeerId || m.messageType === MessageType.FileOffer) continue;
      let ids = bySender.get(m.senderPeerId);
      if (!ids) bySender.set(m.senderPeerId, (ids = []));
      ids.push(m.id);
    }
    return bySender;
  }

  /**
   * Every id paired with the local one in a direct key, once each, in index
   * order. Group ids appear too (a group message is indexed under its sender
   * and group id); callers drop them.
   */
  dmPartners(localPeerId: string): string[] {
    const partners = new Set<string>();
    for (const key of this.index.keys()) {
      if (key.startsWith("group:")) continue;
      const cut = key.indexOf(":");
      const a = key.slice(0, cut);
      const b = key.slice(cut + 1);
      if (a === localPeerId) partners.add(b);
      else if (b === localPeerId) partners.add(a);
    }
    return [...partners];
  }

  /** The peers the local identity has a direct conversation with, the one with the newest message first. */
  partnersByRecency(localPeerId: string): string[] {
    const latest = (peerId: string) => {
      const list = this.list(directKey(localPeerId, peerId));
      return list[list.length - 1]?.id ?? "";
    };
    return this.dmPartners(localPeerId)
      .filter((id) => PEER_ID.test(id) && id !== localPeerId)
      .map((id) => [id, latest(id)] as const)
      .sort((a, b) => (a[1] < b[1] ? 1 : a[1] > b[1] ? -1 : 0))
      .map(([id]) => id);
  }

  // ---- decrypted bodies ----------------------------------------------------

  getDecryptedBody(message: ChatMessage): string | undefined {
    return this.decrypted.get(decryptionKey(message));
  }

  putDecryptedBody(message: ChatMessage, text: string): void {
    const key = decryptionKey(message);
    this.decrypted.set(key, text);
    if (this.decrypted.size <= MAX_DECRYPTED_BODIES) return;
    const it = this.decrypted.keys();
    while (this.decrypted.size > MAX_DECRYPTED_BODIES) this.decrypted.delete(it.next().value as string);
  }

  /**
   * The direct conversation with encrypted bodies replaced by their text
   * where a key is known and decryption works; the rest keep their
   * ciphertext. One decryption at a time, over the list as it was at the
   * start. Returns copies; cached records are not changed.
   */
  async decryptConversation(
    localPeerId: string,
    peerId: string,
    keyOf: (peerId: string) => string | null | undefined,
  ): Promise<ChatMessage[]> {
    const out: ChatMessage[] = [];
    for (const m of this.conversationMessages(localPeerId, peerId)) {
      if (!m.encrypted) {
        out.push({ ...m });
        continue;
      }
      const cached = this.getDecryptedBody(m);
      if (cached !== undefined) {
        out.push({ ...m, body: cached, encrypted: false });
        continue;
      }
      const other = m.senderPeerId === localPeerId ? m.recipientPeerId : m.senderPeerId;
      const key = keyOf(other);
      if (!key) {
        out.push({ ...m });
        continue;
      }
      try {
        const text = await this.bridge.call(MessageCommand.DecryptFromPeer, directDecryptArgs(m, localPeerId, key));
        if (typeof text !== "string") {
          throw new CommandError(MessageCommand.DecryptFromPeer, "decrypt_from_peer returned no text");
        }
        this.putDecryptedBody(m, text);
        out.push({ ...m, body: text, encrypted: false });
      } catch (e) {
        this.cryptoLog.warn("failed to decrypt message", e);
        out.push({ ...m });
      }
    }
    return out;
  }

  // ---- unread counters -----------------------------------------------------

  /** The owner is the group id for a group message, else the sender's id. */
  incrementUnread(owner: string): void {
    const next = new Map(this.unread);
    next.set(owner, (next.get(owner) ?? 0) + 1);
    this.unread = next;
    this.unreadNotifier.notify();
  }

  clearUnread(owner: string): void {
    if (!this.unread.has(owner)) return;
    const next = new Map(this.unread);
    next.delete(owner);
    this.unread = next;
    this.unreadNotifier.notify();
  }

  /** The counts; the same map object until the next change. */
  unreadCounts(): ReadonlyMap<string, number> {
    return this.unread;
  }

  // ---- names ---------------------------------------------------------------

  rememberDisplayName(peerId: string, name: string | null | undefined): void {
    if (name) this.names.set(peerId, name);
  }

  /** Remembers the display name of every pinned-key row that has one. */
  rememberDisplayNames(rows: readonly KnownKeyRow[]): void {
    for (const row of rows) {
      if (typeof row.displayName === "string") this.rememberDisplayName(row.peerId, row.displayName);
    }
  }

  /** The remembered name, else the name on the peer's newest cached message that has one. */
  displayNameOf(peerId: string): string | undefined {
    const remembered = this.names.get(peerId);
    if (remembered !== undefined) return remembered;
    const version = this.messageNotifier.getVersion();
    if (version !== this.senderNamesVersion) {
      // One pass for every sender: the sidebar asks for thousands of peers,
      // and a scan per peer of a long store held the page for seconds.
      const names = new Map<string, string>();
      for (const m of this.messages) if (m.senderName) names.set(m.senderPeerId, m.senderName);
      this.senderNames = names;
      this.senderNamesVersion = version;
    }
    return this.senderNames.get(peerId);
  }

  displayLabel(peerId: string): string {
    return this.displayNameOf(peerId) ?? `Unknown (${peerId.slice(-6)})`;
  }

  // ---- reactions -----------------------------------------------------------

  /** Adds the peer's reaction; false when it was already there. Any message id is accepted. */
  addReaction(messageId: string, emoji: string, peerId: string): boolean {
    let byEmoji = this.reactions.get(messageId);
    const peers = byEmoji?.get(emoji);
    if (peers?.has(peerId)) return false;
    if (!byEmoji) this.reactions.set(messageId, (byEmoji = new Map<string, Set<string>>()));
    if (peers) peers.add(peerId);
    else byEmoji.set(emoji, new Set([peerId]));
    this.reactionViews.delete(messageId);
    this.reactionNotifier.notify();
    this.write(MessageCommand.AddReaction, { messageId, emoji, peerId }, (e) =>
      this.log.warn("failed to persist reaction:", e),
    );
    return true;
  }

  /** Removes the peer's reaction; false when it was not there. */
  removeReaction(messageId: string, emoji: string, peerId: string): boolean {
    const byEmoji = this.reactions.get(messageId);
    const peers = byEmoji?.get(emoji);
    if (!byEmoji || !peers?.delete(peerId)) return false;
    if (peers.size === 0) byEmoji.delete(emoji);
    if (byEmoji.size === 0) this.reactions.delete(messageId);
    this.reactionViews.delete(messageId);
    this.reactionNotifier.notify();
    this.write(MessageCommand.RemoveReaction, { messageId, emoji, peerId }, (e) =>
      this.log.warn("failed to persist reaction removal:", e),
    );
    return true;
  }

  hasReacted(messageId: string, emoji: string, peerId: string): boolean {
    return this.reactions.get(messageId)?.get(emoji)?.has(peerId) ?? false;
  }

  /** Emoji → peers, or none; the same map object until that message's reactions change. */
  reactionsFor(messageId: string): ReadonlyMap<string, readonly string[]> | undefined {
    const byEmoji = this.reactions.get(messageId);
    if (!byEmoji) return undefined;
    let view = this.reactionViews.get(messageId);
    if (!view) {
      view = new Map([...byEmoji].map(([emoji, peers]) => [emoji, [...peers]]));
      this.reactionViews.set(messageId, view);
    }
    return view;
  }

  // ---- loading -------------------------------------------------------------

  /**
   * The start-up load: tombstones, then messages, then reactions. A failing
   * step is logged and the next one runs; the cache keeps what it got.
   */
  async loadAll(): Promise<void> {
    // The message and reaction lists are asked for at once, behind the first
    // tombstone call, instead of a round trip to the core after each step:
    // the core answers in order, and its later answers overlap the page's
    // work on the earlier ones. They are still taken in the steps' order.
    const tombstones = this.loadTombstones();
    const messages = this.request(MessageCommand.GetAllMessages, { form: "compact" });
    const reactions = this.request(MessageCommand.GetAllReactions, {});
    await tombstones;
    await this.loadStoredMessages(messages);
    await this.loadReactions(reactions);
  }

  /** A store call issued now, settled into its value or its error (never rejected). */
  private request(command: string, args: object): Promise<Settled> {
    try {
      return this.bridge.call(command, args).then(
        (value) => ({ value }),
        (error: unknown) => ({ error }),
      );
    } catch (error) {
      return Promise.resolve({ error });
    }
  }

  /**
   * Picks up rows the store gained behind the cache's back (replication).
   * Asks for the rows after the newest cached id, but never after the
   * current time: a message dated in the future (a peer's wrong clock, or a
   * crafted id) must not hide the rows written after it. Rows already
   * cached are skipped, so the overlap costs only their transfer. `since`
   * asks from further back: a merge can bring rows whose ids sort before the
   * newest cached one.
   */
  async loadNewMessages(since?: string): Promise<void> {
    const newest = this.messages.at(-1)?.id ?? "";
    const nowPrefix = ulidTimePrefix(Math.max(0, Math.floor(this.timers.now())));
    let lastId = newest < nowPrefix ? newest : nowPrefix;
    if (since !== undefined && since < lastId) lastId = since;
    let rows: unknown[];
    try {
      const reply = await this.bridge.call(MessageCommand.GetMessagesSince, { lastId, form: "compact" });
      rows = messageRowsOf(MessageCommand.GetMessagesSince, reply);
    } catch (e) {
      this.log.warn("failed to load new messages from SQLite:", e);
      return;
    }
    if (rows.length === 0) return;
    if (this.takeRows(rows) > 0) {
      this.checkEviction();
      this.messageNotifier.notify();
    }
    this.log.info(`incrementally loaded ${rows.length} new messages from SQLite`);
  }

  /**
   * After a merge of another device's changes to the rows `ids`: loads them
   * from the store in one query, caching the new ones (whatever their ids, as
   * `loadNewMessages` from the first of them) and taking, for the ones already
   * cached, what the merge may have changed: the body and edit marks (the
   * newer edit wins) and the delivery marks (which only ever rise). Nothing is
   * written back: the rows came from the store.
   */
  async mergeStoreRows(ids: readonly string[]): Promise<void> {
    let first = ids[0];
    if (first === undefined) return;
    for (const id of ids) if (id < first) first = id;
    // Just below the first id, so that it is included.
    const lastId = first.slice(0, -1);
    let rows: unknown[];
    try {
      const reply = await this.bridge.call(MessageCommand.GetMessagesSince, { lastId, form: "compact" });
      rows = messageRowsOf(MessageCommand.GetMessagesSince, reply);
    } catch (e) {
      this.log.warn("failed to load merged messages from SQLite:", e);
      return;
    }
    const wanted = new Set(ids);
    let changed = false;
    for (const row of rows) {
      if (!isUsableRow(row) || !wanted.has(row.id)) continue;
      const old = this.byId.get(row.id);
      if (!old) continue;
      if (this.takeMergedFields(old, row)) changed = true;
      if (this.takeMergedRow(this.byId.get(row.id)!, row)) changed = true;
    }
    if (this.takeRows(rows) > 0) {
      this.checkEviction();
      changed = true;
    }
    if (changed) {
      this.messageNotifier.notify();
      for (const listener of [...this.mergeListeners]) listener();
    }
  }

  /**
   * A row can arrive over several merges (its column changes split between
   * two frames or pages), and the first merge caches it with the columns
   * that had not arrived yet at their defaults: an empty sender, recipient or
   * body. A later merge that completes it replaces the cached record,
   * re-indexed under the conversation it really belongs to. Whether it did.
   */
  private takeMergedFields(old: ChatMessage, row: ChatMessage): boolean {
    const same =
      old.senderPeerId === row.senderPeerId &&
      old.recipientPeerId === row.recipientPeerId &&
      old.senderName === row.senderName &&
      old.timestamp === row.timestamp &&
      old.encrypted === (row.encrypted === true) &&
      old.messageType === row.messageType &&
      (old.replyTo ?? "") === (row.replyTo ?? "") &&
      (old.body === row.body || row.edited === true);
    if (same) return false;
    const record: ChatMessage = {
      id: old.id,
      senderPeerId: row.senderPeerId,
      senderName: row.senderName,
      recipientPeerId: row.recipientPeerId,
      body: row.edited === true ? old.body : row.body,
      timestamp: row.timestamp,
      encrypted: row.encrypted === true,
      messageType: row.messageType,
      ...(row.replyTo ? { replyTo: row.replyTo } : {}),
      ...(old.edited ? { edited: true, editedAt: old.editedAt } : {}),
    };
    for (const key of this.keysOf(old)) {
      const list = this.index.get(key);
      const at = list ? positionOf(list, old.id) : -1;
      if (at >= 0) list!.splice(at, 1);
      this.dropKeyIfEmpty(key);
      this.snapshots.delete(key);
    }
    this.inGroup.delete(old.id);
    this.decrypted.delete(decryptionKey(old));
    this.byId.set(old.id, record);
    const at = positionOf(this.messages, old.id);
    if (at >= 0) this.messages[at] = record;
    this.indexMessage(record);
    return true;
  }

  /** Takes a merged row's edit and delivery marks onto its cached record; whether anything changed. */
  private takeMergedRow(old: ChatMessage, row: ChatMessage): boolean {
    let changed = false;
    const editedAt = typeof row.editedAt === "number" ? row.editedAt : 0;
    if (row.edited === true && row.body !== old.body && (!old.edited || editedAt >= (old.editedAt ?? 0))) {
      this.replaceRecord(old, { ...old, body: row.body, encrypted: row.encrypted === true, edited: true, editedAt });
      changed = true;
    }
    const status = row.deliveryStatus;
    if (typeof status === "number") {
      const marks: Array<[number, Set<string>]> = [
        [DeliveryCode.Sent, this.sent],
        [DeliveryCode.Delivered, this.delivered],
        [DeliveryCode.Read, this.read],
      ];
      for (const [code, set] of marks) {
        if (status < code || set.has(old.id)) continue;
        if (set === this.sent) addBounded(this.sent, old.id, MAX_SENT_IDS);
        else set.add(old.id);
        changed = true;
      }
      if (changed) this.touchMessage(old.id);
    }
    return changed;
  }

  // ---- internals -----------------------------------------------------------

  private async loadTombstones(): Promise<void> {
    try {
      const pruned = await this.bridge.call(MessageCommand.PruneDeletedIds, { maxKeep: MAX_TOMBSTONES });
      if (typeof pruned === "number" && pruned > 0) this.log.info(`pruned ${pruned} stale deleted message IDs`);
      const ids = await this.bridge.call(MessageCommand.GetDeletedMessageIds, {});
      if (!Array.isArray(ids)) {
        throw new CommandError(MessageCommand.GetDeletedMessageIds, "expected a list of ids");
      }
      for (const id of ids) if (typeof id === "string") this.deleted.add(id);
      trimOldest(this.deleted, MAX_TOMBSTONES);
      this.log.info(`loaded ${ids.length} deleted message IDs`);
    } catch (e) {
      this.log.warn("failed to load deleted message IDs:", e);
    }
  }

  private async loadStoredMessages(pending: Promise<Settled>): Promise<void> {
    let rows: unknown[];
    try {
      const reply = await pending;
      if ("error" in reply) throw reply.error;
      rows = messageRowsOf(MessageCommand.GetAllMessages, reply.value);
    } catch (e) {
      this.log.warn("failed to load messages from SQLite:", e);
      return;
    }
    if (rows.length === 0) return;
    if (this.takeRows(rows) > 0) {
      this.checkEviction();
      this.messageNotifier.notify();
    }
    this.log.info(`loaded ${rows.length} messages from SQLite`);
  }

  private async loadReactions(pending: Promise<Settled>): Promise<void> {
    let rows: unknown;
    try {
      const reply = await pending;
      if ("error" in reply) throw reply.error;
      rows = reply.value;
      if (!Array.isArray(rows)) throw new CommandError(MessageCommand.GetAllReactions, "expected a list of rows");
    } catch (e) {
      this.log.warn("failed to load reactions", e);
      return;
    }
    let added = 0;
    for (const row of rows as Partial<ReactionRow>[]) {
      const { messageId, emoji, peerId } = row ?? {};
      if (typeof messageId !== "string" || typeof emoji !== "string" || typeof peerId !== "string") continue;
      let byEmoji = this.reactions.get(messageId);
      if (!byEmoji) this.reactions.set(messageId, (byEmoji = new Map<string, Set<string>>()));
      let peers = byEmoji.get(emoji);
      if (!peers) byEmoji.set(emoji, (peers = new Set()));
      peers.add(peerId);
      this.reactionViews.delete(messageId);
      added += 1;
    }
    if (added > 0) this.reactionNotifier.notify();
    this.log.info(`loaded ${rows.length} reactions`);
  }

  /**
   * Caches store rows that are neither known nor tombstoned, with their
   * delivery marks, and indexes them. Rows come ascending by id, so each one
   * is normally appended; one that is not is inserted in order. Returns how
   * many were added.
   *
   * This is the start-up path for tens of thousands of rows, so it avoids
   * per-row work that the single-message path can afford: consecutive rows
   * of one pair reuse the pair's list (no key built or looked up), snapshots
   * are dropped once per touched conversation, an empty cache taking
   * ascending rows skips the look-up of ids it cannot hold yet, and only the
   * sent ids that the sent set's bound keeps are added.
   */
  private takeRows(rows: readonly unknown[]): number {
    let added = 0;
    let malformed = 0;
    // While the cache started empty, every id it holds is at most `newest`.
    const startedEmpty = this.byId.size === 0;
    let newest = "";
    const checkTombstones = this.deleted.size > 0;
    const sentIds: string[] = [];
    let lastSender = "";
    let lastRecipient = "";
    let direct: ChatMessage[] | null = null;
    let group: ChatMessage[] | null = null;
    const touched = new Set<string>();
    const listFor = (key: string): ChatMessage[] => {
      let list = this.index.get(key);
      if (!list) this.index.set(key, (list = []));
      touched.add(key);
      return list;
    };
    // sender → recipient → [direct list, group list or null]
    const pairs = new Map<string, Map<string, [ChatMessage[], ChatMessage[] | null]>>();
    for (const stored of rows) {
      if (!isUsableRow(stored)) {
        malformed += 1;
        continue;
      }
      const row = withValidTimes(stored);
      const { id } = row;
      if (startedEmpty && id > newest) newest = id;
      else if (this.byId.has(id)) continue;
      if (checkTombstones && this.deleted.has(id)) continue;
      this.byId.set(id, row);
      const status = row.deliveryStatus as DeliveryCode | undefined;
      if (typeof status === "number" && status >= DeliveryCode.Sent) {
        sentIds.push(id);
        if (status >= DeliveryCode.Delivered) this.delivered.add(id);
        if (status >= DeliveryCode.Read) this.read.add(id);
      }
      insertOrdered(this.messages, row);
      if (direct === null || row.senderPeerId !== lastSender || row.recipientPeerId !== lastRecipient) {
        lastSender = row.senderPeerId;
        lastRecipient = row.recipientPeerId;
        let bySender = pairs.get(lastSender);
        if (!bySender) pairs.set(lastSender, (bySender = new Map<string, [ChatMessage[], ChatMessage[] | null]>()));
        let lists = bySender.get(lastRecipient);
        if (!lists) {
          const toGroup = this.isKnownGroup(lastRecipient);
          lists = [listFor(directKey(lastSender, lastRecipient)), toGroup ? listFor(groupKey(lastRecipient)) : null];
          bySender.set(lastRecipient, lists);
        }
        [direct, group] = lists;
      }
      insertOrdered(direct, row);
      if (group) {
        this.inGroup.add(id);
        insertOrdered(group, row);
      }
      added += 1;
    }
    this.addSentIds(sentIds);
    for (const key of touched) this.snapshots.delete(key);
    if (malformed > 0) this.log.warn(`skipped ${malformed} stored messages without a valid id`);
    return added;
  }

  /**
   * Adds `ids` to the sent set in order, with the set's bound. Only the
   * newest ids that the bound keeps are added: walking back from the newest,
   * until as many ids new to the set as the bound allows are found (an id
   * already in the set keeps its place, as with `add`).
   */
  private addSentIds(ids: readonly string[]): void {
    let from = ids.length;
    for (let fresh = 0; from > 0 && fresh < MAX_SENT_IDS;) {
      from -= 1;
      const id = ids[from];
      if (id !== undefined && !this.sent.has(id)) fresh += 1;
    }
    for (const id of ids.slice(from)) this.sent.add(id);
    trimOldest(this.sent, MAX_SENT_IDS);
  }

  /** Messages and delivery marks whose store write (with its retries) has not finished yet. */
  writesPending(): number {
    return this.persisting + this.marks.pending();
  }

  private async persistMessage(message: ChatMessage): Promise<boolean> {
    this.persisting += 1;
    this.writesNotifier.notify();
    try {
      return await this.persistWithRetries(message);
    } finally {
      this.persisting -= 1;
      this.writesNotifier.notify();
    }
  }

  private async persistMessages(messages: ChatMessage[]): Promise<boolean> {
    this.persisting += messages.length;
    this.writesNotifier.notify();
    try {
      return await this.persistManyWithRetries(messages);
    } finally {
      this.persisting -= messages.length;
      this.writesNotifier.notify();
    }
  }

  private async persistManyWithRetries(messages: ChatMessage[]): Promise<boolean> {
    const generation = this.generation;
    const stale = () => this.disposed || this.generation !== generation;
    for (let attempt = 1; ; attempt++) {
      // A retry writes the records as they are now, and not those deleted meanwhile.
      const current = messages.filter((m) => !this.deleted.has(m.id)).map((m) => this.byId.get(m.id) ?? m);
      if (current.length === 0) return false;
      try {
        await this.bridge.call(MessageCommand.AddMessages, { messages: current.map(payloadOf) });
        if (attempt > 1) for (const m of current) this.replayAfterLateWrite(m.id);
        return true;
      } catch (e) {
        if (attempt >= PERSIST_ATTEMPTS) {
          this.log.error(`failed to persist ${current.length} messages after ${PERSIST_ATTEMPTS} attempts:`, e);
          this.metrics.increment("messages.persist_failed", current.length);
          if (!stale()) for (const m of current) if (!this.deleted.has(m.id)) this.markFailed(m.id);
          return false;
        }
        this.log.warn(
          `persist of ${current.length} messages failed (attempt ${attempt}/${PERSIST_ATTEMPTS}), retrying:`,
          e,
        );
        await this.pause(attempt * PERSIST_RETRY_STEP_MS);
        if (stale()) return false;
      }
    }
  }

  private async persistWithRetries(message: ChatMessage): Promise<boolean> {
    const { id } = message;
    const generation = this.generation;
    const abandoned = () => this.disposed || this.generation !== generation || this.deleted.has(id);
    for (let attempt = 1; ; attempt++) {
      // A retry writes the record as it is now, edits included.
      const current = this.byId.get(id) ?? message;
      try {
        await this.bridge.call(MessageCommand.AddMessage, { message: payloadOf(current) });
        if (attempt > 1) this.replayAfterLateWrite(id);
        return true;
      } catch (e) {
        if (attempt >= PERSIST_ATTEMPTS) {
          this.log.error(`failed to persist message after ${PERSIST_ATTEMPTS} attempts:`, e);
          this.metrics.increment("messages.persist_failed");
          if (!abandoned()) this.markFailed(id);
          return false;
        }
        this.log.warn(`persist failed (attempt ${attempt}/${PERSIST_ATTEMPTS}), retrying:`, e);
        await this.pause(attempt * PERSIST_RETRY_STEP_MS);
        if (abandoned()) return false;
      }
    }
  }

  /**
   * Marks and edits issued while the row was missing changed nothing in the
   * store; once a retried write lands, they are written again.
   */
  private replayAfterLateWrite(id: string): void {
    const record = this.byId.get(id);
    if (record?.edited) {
      this.write(
        MessageCommand.EditMessage,
        { id, newBody: record.body, encrypted: record.encrypted, editedAt: record.editedAt },
        (e) => this.log.error("failed to persist message edit:", e),
      );
    }
    const status = this.read.has(id)
      ? DeliveryCode.Read
      : this.delivered.has(id)
        ? DeliveryCode.Delivered
        : this.sent.has(id)
          ? DeliveryCode.Sent
          : DeliveryCode.None;
    if (status !== DeliveryCode.None) this.marks.add(id, status);
  }

  private pause(ms: number): Promise<void> {
    return new Promise((resolve) => {
      const handle = this.timers.setTimeout(() => {
        this.retryTimers.delete(handle);
        resolve();
      }, ms);
      this.retryTimers.add(handle);
    });
  }

  /** Issues a store call now (so calls keep the order of the operations) without waiting. */
  private write(command: string, args: object, onFailure: (error: unknown) => void): void {
    let pending: Promise<unknown>;
    try {
      pending = this.bridge.call(command, args);
    } catch (e) {
      onFailure(e);
      return;
    }
    pending.catch(onFailure);
  }

  private keysOf(m: ChatMessage): string[] {
    const direct = directKey(m.senderPeerId, m.recipientPeerId);
    return this.inGroup.has(m.id) ? [direct, groupKey(m.recipientPeerId)] : [direct];
  }

  private indexMessage(m: ChatMessage): void {
    this.insertUnder(directKey(m.senderPeerId, m.recipientPeerId), m);
    if (this.isKnownGroup(m.recipientPeerId)) {
      this.inGroup.add(m.id);
      this.insertUnder(groupKey(m.recipientPeerId), m);
    }
  }

  private insertUnder(key: string, m: ChatMessage): void {
    let list = this.index.get(key);
    if (!list) this.index.set(key, (list = []));
    insertOrdered(list, m);
    this.snapshots.delete(key);
  }

  private dropKeyIfEmpty(key: string): void {
    if (this.index.get(key)?.length === 0) this.index.delete(key);
  }

  /** Puts a new version of a cached record everywhere the old one was. */
  private replaceRecord(old: ChatMessage, record: ChatMessage): void {
    this.byId.set(record.id, record);
    const at = positionOf(this.messages, record.id);
    if (at >= 0) this.messages[at] = record;
    for (const key of this.keysOf(old)) {
      const list = this.index.get(key);
      const i = list ? positionOf(list, record.id) : -1;
      if (i >= 0) list![i] = record;
      this.snapshots.delete(key);
    }
  }

  /**
   * Drops every trace of a removed message and leaves its tombstone.
   * Returns whether it had reactions (the caller notifies once).
   */
  private forget(id: string): boolean {
    this.byId.delete(id);
    this.inGroup.delete(id);
    this.decrypted.delete(id);
    const hadReactions = this.reactions.delete(id);
    this.reactionViews.delete(id);
    addBounded(this.deleted, id, MAX_TOMBSTONES);
    this.sent.delete(id);
    this.delivered.delete(id);
    this.read.delete(id);
    this.failed.delete(id);
    return hadReactions;
  }

  /** A mark changed: the conversations showing that message get new snapshots. */
  private touchMessage(id: string): void {
    const m = this.byId.get(id);
    if (m) for (const key of this.keysOf(m)) this.snapshots.delete(key);
  }

  private list(key: string): readonly ChatMessage[] {
    return this.index.get(key) ?? [];
  }

  private snapshot(key: string): readonly ChatMessage[] {
    let snap = this.snapshots.get(key);
    if (!snap) {
      snap = [...this.list(key)];
      this.snapshots.set(key, snap);
    }
    return snap;
  }

  private checkEviction(): void {
    if (this.messages.length <= MAX_CACHED_MESSAGES || this.cancelEviction || this.disposed) return;
    this.cancelEviction = this.idle(() => {
      this.cancelEviction = null;
      this.evict();
    });
  }

  /**
   * Drops the oldest messages beyond the bound, at most one batch per run.
   * They stay in the store and leave no tombstone, so one that arrives again
   * is cached again.
   */
  private evict(): void {
    const excess = this.messages.length - MAX_CACHED_MESSAGES;
    if (excess <= 0) return;
    const count = Math.min(MAX_EVICTION_BATCH, excess);
    const evicted = this.messages.splice(0, count);
    // The evicted ids are the smallest of all, so in every conversation
    // they form the front of its list.
    const perKey = new Map<string, number>();
    for (const m of evicted) {
      for (const key of this.keysOf(m)) perKey.set(key, (perKey.get(key) ?? 0) + 1);
      this.byId.delete(m.id);
      this.inGroup.delete(m.id);
      this.sent.delete(m.id);
      this.delivered.delete(m.id);
      this.read.delete(m.id);
      this.failed.delete(m.id);
    }
    for (const [key, n] of perKey) {
      this.index.get(key)?.splice(0, n);
      this.dropKeyIfEmpty(key);
      this.snapshots.delete(key);
    }
    this.log.info(`evicted ${count} oldest messages from memory cache`);
    this.messageNotifier.notify();
  }
}
