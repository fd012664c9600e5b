import { short8 } from "../core/format";
import { isCurrentCiphertext } from "../messaging/cipher-context";
import type { Logger } from "../core/logger";
import type { Metrics } from "../core/metrics";
import { isUlid } from "../core/random";
import { MessageType, type ChatMessage, type ConversationCache } from "../messaging/conversation-cache";
import { MAX_SYNC_KNOWN_IDS, MAX_SYNC_RESPONSE_MESSAGES } from "../messaging/envelope";
import type { PeerMessage } from "../messaging/envelope";
import { isMessageTime, isValidChatMessage } from "../messaging/validators";
import { splitIntoFrames } from "./frames";
import { syncRequestFrame, syncResponseFrame } from "./sync-frames";

/**
 * History sync: two peers fill the gaps in the conversations they share (the
 * direct one and every group both belong to), working from the conversation
 * cache alone.
 *
 * Sizes. A receiver refuses a "sync-request" of more than 5000 ids, a
 * "sync-response" of more than 2000 messages and any frame over 524288
 * bytes, and the whole exchange then fails. So a sender never goes past
 * them, and splits instead:
 *  - A requester holding at most 5000 ids sends one request in the original
 *    form: {conversationWith, knownIds}. The answer is every message it lacks.
 *  - A requester holding more sorts its ids and sends one request per run of
 *    5000, each with a cursor: `rangeStart` (inclusive, "" for the first run)
 *    and `rangeEnd` (exclusive: the first id of the next run; absent for the
 *    last run). The runs cover every id there is, so the answers together are
 *    every message the requester lacks. A request with a cursor is answered
 *    with the lacking messages inside its range only.
 *  - An answer is sent as many "sync-response" frames as it takes, each of at
 *    most 2000 messages and 524288 bytes (see `splitIntoFrames`), and never
 *    more than the link's channel takes in one message (256 KiB in browsers
 *    by default; a larger one is refused by the channel, not sent).
 * A peer that does not know the cursor answers every request with all it
 * holds that the request did not list: more than needed, but duplicates are
 * refused by the cache, and a small conversation (one request) is exactly the
 * original exchange.
 *
 * Only encrypted text messages are offered and accepted: a plain body is
 * never put on the wire, and a file offer's record is local.
 *
 * Authorship. A peer hands over only what it wrote itself, and only that is
 * taken from it: a record naming the local identity or another member as its
 * sender is refused, whatever conversation it claims. The local identity's
 * own history comes back only from its own devices through replication,
 * never through this exchange, so an answer from the local identity is not
 * taken at all. A group message must also carry its author's signature over
 * the message (see group-signatures.ts).
 */

export interface HistoryPort {
  localPeerId(): string | null;
  /** Sends on the link the exchange runs on; false when it is not open. */
  send(linkKey: string, text: string): boolean;
  isOpen(linkKey: string): boolean;
  /** The largest frame the link takes, in UTF-8 bytes (at most the receiver's frame limit). */
  maxFrameBytes(linkKey: string): number;
  /** Resolves once the link's send buffer has drained enough for more; false when the link is gone. */
  drain(linkKey: string): Promise<boolean>;
  /** Ids of the groups whose members include both identities. */
  sharedGroups(localPeerId: string, peerId: string): string[];
  /** Members of a known group, or undefined. */
  groupMembers(groupId: string): readonly string[] | undefined;
  /** Whether a group message carries its author's valid signature. */
  verifyGroupMessage(m: ChatMessage): Promise<boolean>;
}

/**
 * Delivery marks carried by history sync. A request lists what its sender
 * holds, so the messages of the local identity it names have reached that
 * peer; an answer's messages are confirmed to their author once stored, as
 * a chat frame's are.
 */
export interface HistoryReceipts {
  /** The peer's request named these ids as held (in its store, not merely in memory). */
  heldBy(peerId: string, ids: readonly string[]): void;
  /** These of the peer's messages, taken from its answer, are cached here; confirm each once stored. */
  received(peerId: string, ids: readonly string[]): void;
}

export interface HistoryDeps {
  cache: ConversationCache;
  port: HistoryPort;
  receipts?: HistoryReceipts;
  metrics: Pick<Metrics, "increment">;
  /** Area "webrtc". */
  log: Logger;
  /** Area "cr-sync". */
  syncLog: Logger;
}

/** Ids per request and messages per answer frame. */
export const KNOWN_IDS_PER_REQUEST = MAX_SYNC_KNOWN_IDS;
export const MESSAGES_PER_RESPONSE = MAX_SYNC_RESPONSE_MESSAGES;

/** Bytes kept free in each frame for `type`, `v` and the cursor. */
const FRAME_HEADROOM = 256;

function compareIds(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

/** A cursor field is absent, or a string. */
function isCursorField(x: unknown): boolean {
  return x === undefined || typeof x === "string";
}

/** The record as it is offered: the fields of a chat message and nothing the store adds. */
function offered(m: ChatMessage): ChatMessage {
  return {
    id: m.id,
    senderPeerId: m.senderPeerId,
    senderName: m.senderName,
    recipientPeerId: m.recipientPeerId,
    body: m.body,
    timestamp: m.timestamp,
    encrypted: m.encrypted,
    messageType: m.messageType,
    ...(m.replyTo ? { replyTo: m.replyTo } : {}),
    ...(m.edited ? { edited: true, editedAt: m.editedAt } : {}),
  };
}

export class HistorySync {
  constructor(private readonly deps: HistoryDeps) {}

  /** The request frames for everything the local cache holds of the conversations shared with `peerId`. */
  requestFrames(localPeerId: string, peerId: string): string[] {
    const groups = this.deps.port.sharedGroups(localPeerId, peerId);
    const { cache } = this.deps;
    // The peer takes a listed message of its own as delivered: only what is
    // in the store is listed, and one still being written comes again.
    const ids = cache.knownIdsForSync(localPeerId, peerId, groups).filter((id) => cache.isStored(id));
    if (ids.length <= KNOWN_IDS_PER_REQUEST) {
      return [syncRequestFrame.encode({ conversationWith: localPeerId, knownIds: ids })];
    }
    ids.sort(compareIds);
    const frames: string[] = [];
    for (let at = 0; at < ids.length; at += KNOWN_IDS_PER_REQUEST) {
      const run = ids.slice(at, at + KNOWN_IDS_PER_REQUEST);
      const next = at + KNOWN_IDS_PER_REQUEST < ids.length ? ids[at + KNOWN_IDS_PER_REQUEST] : undefined;
      frames.push(
        syncRequestFrame.encode({
          conversationWith: localPeerId,
          knownIds: run,
          rangeStart: at === 0 ? "" : run[0],
          ...(next === undefined ? {} : { rangeEnd: next }),
        }),
      );
    }
    return frames;
  }

  /** Asks the peer for what the local cache lacks. Nothing without an identity or an open link. */
  sendSyncRequest(peerId: string, linkKey: string = peerId): void {
    const local = this.deps.port.localPeerId();
    if (!local || !this.deps.port.isOpen(linkKey)) return;
    const frames = this.requestFrames(local, peerId);
    for (const frame of frames) if (!this.deps.port.send(linkKey, frame)) return;
    this.deps.syncLog.debug(`sent history-sync request to ${short8(peerId)} (${frames.length} frame(s))`);
  }

  private rejectRequest(peerId: string): void {
    this.deps.log.warn(`rejected invalid sync-request from ${peerId.slice(0, 8)}`);
    this.deps.metrics.increment("webrtc.rejected");
  }

  /** What the requester lacks, in answer order, inside the request's range when it has one. */
  missingFor(localPeerId: string, peerId: string, m: PeerMessage): ChatMessage[] {
    const groups = this.deps.port.sharedGroups(localPeerId, peerId);
    const missing = this.deps.cache.missingForSync(localPeerId, peerId, m.knownIds as string[], groups);
    const start = typeof m.rangeStart === "string" ? m.rangeStart : null;
    const end = typeof m.rangeEnd === "string" ? m.rangeEnd : null;
    return missing.filter(
      (msg) =>
        msg.senderPeerId === localPeerId &&
        msg.encrypted === true &&
        (msg.messageType ?? MessageType.Text) === MessageType.Text &&
        (start === null || msg.id >= start) &&
        (end === null || msg.id < end),
    );
  }

  /**
   * Answers a request (its sender, list size and `conversationWith` were
   * admitted by the dispatcher) with as many frames as the lacking messages
   * need, waiting for the link's buffer between frames.
   */
  async answerSyncRequest(peerId: string, m: PeerMessage, linkKey: string = peerId): Promise<void> {
    const local = this.deps.port.localPeerId();
    if (!local) return;
    if (!isCursorField(m.rangeStart) || !isCursorField(m.rangeEnd)) return this.rejectRequest(peerId);
    this.deps.receipts?.heldBy(peerId, m.knownIds as string[]);
    const missing = this.missingFor(local, peerId, m).map(offered);
    if (missing.length === 0) return;
    const overhead = syncResponseFrame.encode({ messages: [] }).length + FRAME_HEADROOM;
    const { frames, oversized } = splitIntoFrames(missing, overhead, {
      maxItems: MESSAGES_PER_RESPONSE,
      maxBytes: this.deps.port.maxFrameBytes(linkKey),
    });
    if (oversized.length > 0) this.deps.syncLog.warn(`${oversized.length} message(s) too large for a sync-response`);
    for (const [start, end] of frames) {
      if (!(await this.deps.port.drain(linkKey))) return;
      const text = syncResponseFrame.encode({ messages: missing.slice(start, end) });
      if (!this.deps.port.send(linkKey, text)) return;
    }
    this.deps.syncLog.info(`sent ${missing.length} messages to ${short8(peerId)} in ${frames.length} sync-response(s)`);
  }

  /**
   * Where a received record may go: "direct" for the peer's message to the
   * local identity, "group" for the peer's message to a group both belong
   * to, null for anything else (above all a record naming another sender).
   */
  private placeOf(local: string, peerId: string, m: ChatMessage): "direct" | "group" | null {
    const { senderPeerId: sender, recipientPeerId: recipient } = m;
    if (sender !== peerId || peerId === local) return null;
    if (recipient === local) return "direct";
    const members = this.deps.port.groupMembers(recipient);
    return members !== undefined && members.includes(local) && members.includes(peerId) ? "group" : null;
  }

  /** Adds the acceptable entries of an answer (its length was admitted); the rest are skipped one by one. */
  async receiveSyncResponse(peerId: string, m: PeerMessage): Promise<number> {
    const local = this.deps.port.localPeerId();
    if (!local || peerId === local) return 0;
    const accepted: ChatMessage[] = [];
    const signedOnes: ChatMessage[] = [];
    for (const entry of m.messages as unknown[]) {
      if (!isValidChatMessage(entry)) continue;
      if (!isUlid(entry.id) || !isMessageTime(entry.timestamp) || entry.encrypted !== true) continue;
      // Format 0 is bound to nothing: from a peer only the current format is taken.
      if (!isCurrentCiphertext(entry.body)) continue;
      if (entry.messageType !== undefined && entry.messageType !== MessageType.Text) continue;
      if (entry.replyTo !== undefined && entry.replyTo !== null && entry.replyTo !== "" && !isUlid(entry.replyTo)) {
        continue;
      }
      const record: ChatMessage = {
        id: entry.id,
        senderPeerId: entry.senderPeerId,
        senderName: entry.senderName,
        recipientPeerId: entry.recipientPeerId,
        body: entry.body,
        timestamp: entry.timestamp,
        encrypted: true,
        messageType: MessageType.Text,
        ...(typeof entry.replyTo === "string" && entry.replyTo !== "" ? { replyTo: entry.replyTo } : {}),
      };
      const place = this.placeOf(local, peerId, record);
      if (place === "direct") accepted.push(record);
      else if (place === "group") signedOnes.push(record);
    }
    const checks = await Promise.all(signedOnes.map((r) => this.deps.port.verifyGroupMessage(r)));
    const refused = checks.filter((ok) => !ok).length;
    signedOnes.forEach((r, i) => checks[i] && accepted.push(r));
    if (refused > 0) {
      this.deps.log.warn(`refused ${refused} group messages from ${short8(peerId)} without their author's signature`);
    }
    // One pass and one store write for the whole answer: an answer carries up
    // to 2000 messages, and a write (and a notification) per message made a
    // long history take minutes to arrive.
    const added = this.deps.cache.addMessages(accepted);
    if (added > 0) this.deps.syncLog.info(`history sync added ${added} messages from ${short8(peerId)}`);
    // Confirmed like a chat frame's message, also one held already: the
    // chat frame of the same message may have been dropped (the hourly
    // storage quota counts both copies) or its receipt lost with a link that
    // closed, and nothing else would ever confirm it.
    const held = accepted.filter((r) => this.deps.cache.getMessage(r.id)?.senderPeerId === peerId).map((r) => r.id);
    if (held.length > 0) this.deps.receipts?.received(peerId, held);
    return added;
  }
}
