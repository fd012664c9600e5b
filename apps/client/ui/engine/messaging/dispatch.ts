import type { IdentityInfo } from "../core/bridge";
import { first8 } from "../core/format";
import { defaultLoggers, type Logger } from "../core/logger";
import { Metrics } from "../core/metrics";
import { defaultPreferences } from "../core/preferences";
import type { PeerLink } from "../transport/peer-link";
import type { PeerSummary } from "../transport/relay-protocol";
import {
  isWithinFrameLimit,
  MAX_CONTACT_DISPLAY_NAME,
  MAX_DIR_OFFER_FILES,
  MAX_FILE_NAME_BYTES,
  MAX_EMOJI_LENGTH,
  MAX_GROUP_MEMBERS,
  MAX_KNOWN_KEYS_PER_FRAME,
  MAX_NAME_BYTES,
  MAX_RECEIPT_IDS,
  MAX_SYNC_KNOWN_IDS,
  MAX_SYNC_RESPONSE_MESSAGES,
  PROTOCOL_VERSION,
  wire,
  type PeerMessage,
} from "./envelope";
import { PeerRateLimiter, type BudgetCategory, type RateCategory } from "./rate-limiter";
import { StoreQuota } from "./store-quota";
import {
  isFiniteNumber,
  isHex64,
  isInteger,
  isNonEmptyString,
  isRecord,
  isStringList,
  isTextWithin,
  isValidChatMessage,
  isWithinBodyLimit,
} from "./validators";

/** The link lookup handlers use to reply. */
export interface LinkDirectory {
  get(peerId: string): PeerLink | undefined;
  getConnectedPeerIds(): Set<string>;
  sendTo(peerId: string, text: string): boolean;
}

/** Rebuilt by the session for every frame from its current state. */
export interface HandlerContext {
  connMgr: LinkDirectory;
  identityRef: IdentityInfo | null;
  peerX25519Ref: Map<string, string>;
  crSyncMap: Map<string, unknown>;
  localSiteId: string | null;
  localPeerId: string | null;
  peers: PeerSummary[];
  /**
   * The key of the link the frame came in on, when it is not the sender's id:
   * a link to another device of this identity (replies go there).
   */
  linkKey?: string;
  /**
   * True only for a frame from a link to another device of this identity
   * whose device proved, on that link, that it holds the identity's key. A
   * sender id equal to the own `PeerId` proves nothing: a relay can claim it.
   */
  ownDevice?: boolean;
}

/** Passed to send operations. */
export interface SendContext {
  connMgr: LinkDirectory;
  identityRef: IdentityInfo | null;
  peerX25519Ref: Map<string, string>;
  wire: typeof wire;
}

export type PeerMessageHandler = (ctx: HandlerContext, fromPeerId: string, message: PeerMessage) => unknown;

/**
 * "ok" admits; "drop" discards silently; "reject" discards with the entry's
 * warning and one count of "webrtc.rejected".
 */
type Admission = "ok" | "drop" | "reject";

interface DispatchEntry {
  /** Rate category checked before anything else. */
  rate?: RateCategory | BudgetCategory;
  /**
   * How many records an admitted frame may make this side store; the frame
   * is charged them and its size against the sender's hourly quota.
   */
  stores?: (m: PeerMessage) => number;
  /**
   * Frames of the type are handled one at a time per link, in order: a peer
   * cannot make this side answer many at once. At most `MAX_WAITING_EXCLUSIVE`
   * wait; more arriving meanwhile are dropped.
   */
  exclusive?: boolean;
  admit(m: PeerMessage, from: string, ctx: HandlerContext): Admission;
  /** Warning written on "reject", followed by the sender's first 8 characters. */
  rejectText?: string;
  /** The handler's promise is awaited by the dispatch. */
  awaited: boolean;
}

const logged = (ok: boolean): Admission => (ok ? "ok" : "reject");
const silent = (ok: boolean): Admission => (ok ? "ok" : "drop");
const always = (): Admission => "ok";

function isStringOfLength(x: unknown, min: number, max: number): boolean {
  return typeof x === "string" && x.length >= min && x.length <= max;
}

/** Exclusive frames of one type that may wait per link (a long history asks in runs of 5000 ids). */
export const MAX_WAITING_EXCLUSIVE = 64;

const callEntry: DispatchEntry = { rate: "call", admit: always, awaited: false };

/**
 * Every peer message type with its admission rule. A type appears here once;
 * its handler is registered by the module that owns it. Until then it is
 * answered like a type that is not in the table.
 */
export const DISPATCH_TABLE: Readonly<Record<string, DispatchEntry>> = {
  chat: {
    rate: "chat",
    stores: () => 1,
    admit: (m, from) => logged(isValidChatMessage(m.message) && m.message.senderPeerId === from),
    rejectText: "rejected invalid chat message from",
    awaited: false,
  },
  "message-delivered": {
    rate: "message-delivered",
    admit: (m) => silent(isStringList(m.messageIds, MAX_RECEIPT_IDS)),
    awaited: false,
  },
  "message-read": {
    rate: "message-read",
    admit: (m) => silent(isStringList(m.messageIds, MAX_RECEIPT_IDS)),
    awaited: false,
  },
  "message-reaction": {
    rate: "message-reaction",
    admit: (m) => silent(isNonEmptyString(m.messageId) && isStringOfLength(m.emoji, 1, MAX_EMOJI_LENGTH)),
    awaited: false,
  },
  "message-edit": {
    rate: "message-edit",
    stores: () => 1,
    admit: (m) => silent(isNonEmptyString(m.messageId) && isWithinBodyLimit(m.newBody, m.encrypted)),
    awaited: false,
  },
  "message-deleted": {
    rate: "message-deleted",
    stores: (m) => (m.messageIds as unknown[]).length,
    admit: (m) => silent(isStringList(m.messageIds, MAX_RECEIPT_IDS)),
    awaited: false,
  },
  typing: { rate: "typing", admit: (m) => silent(typeof m.isTyping === "boolean"), awaited: false },
  presence: {
    rate: "presence",
    admit: (m) => silent(m.status === "online" || m.status === "away"),
    awaited: false,
  },
  "contact-request": {
    rate: "contact-request",
    stores: () => 1,
    admit: (m) => logged(isStringOfLength(m.displayName, 1, MAX_CONTACT_DISPLAY_NAME)),
    rejectText: "rejected contact-request with empty displayName from",
    awaited: true,
  },
  "contact-response": {
    rate: "contact-response",
    stores: () => 1,
    admit: (m) => logged(isStringOfLength(m.displayName, 0, MAX_CONTACT_DISPLAY_NAME)),
    rejectText: "rejected contact-response with invalid displayName from",
    awaited: true,
  },
  "group-invite": {
    rate: "group-invite",
    stores: () => 1,
    admit: (m) =>
      logged(
        isRecord(m.group) &&
          isNonEmptyString(m.group.id) &&
          isTextWithin(m.group.name, MAX_NAME_BYTES, 1) &&
          isStringList(m.group.members, MAX_GROUP_MEMBERS),
      ),
    rejectText: "rejected invalid group invite from",
    awaited: true,
  },
  "group-member-removed": {
    rate: "group-member-removed",
    admit: (m) => logged(isNonEmptyString(m.groupId) && isNonEmptyString(m.removedPeerId)),
    rejectText: "rejected invalid group-member-removed from",
    awaited: false,
  },
  "group-leave": {
    rate: "group-leave",
    admit: (m) => logged(isNonEmptyString(m.groupId)),
    rejectText: "rejected invalid group-leave from",
    awaited: false,
  },
  "key-exchange": {
    rate: "key-exchange",
    admit: (m) => logged(isHex64(m.x25519PublicKey) && isNonEmptyString(m.signature)),
    rejectText: "rejected invalid key-exchange from",
    awaited: true,
  },
  "sync-request": {
    rate: "sync-request",
    // Answering one reads and sends up to the whole conversation.
    exclusive: true,
    admit: (m, from, ctx) => {
      if (!ctx.identityRef) return "drop";
      return logged(
        m.conversationWith === from && isNonEmptyString(from) && isStringList(m.knownIds, MAX_SYNC_KNOWN_IDS),
      );
    },
    rejectText: "rejected invalid sync-request from",
    awaited: false,
  },
  "sync-response": {
    rate: "sync-response",
    stores: (m) => (m.messages as unknown[]).length,
    admit: (m) => logged(Array.isArray(m.messages) && m.messages.length <= MAX_SYNC_RESPONSE_MESSAGES),
    rejectText: "rejected invalid sync-response from",
    awaited: false,
  },
  "cr-sync-request": {
    admit: (m) => logged(isNonEmptyString(m.siteId) && isInteger(m.sinceVersion)),
    rejectText: "rejected invalid cr-sync-request from",
    awaited: true,
  },
  "cr-sync-response": {
    admit: (m) => logged(Array.isArray(m.changes)),
    rejectText: "rejected invalid cr-sync-response from",
    awaited: true,
  },
  "cr-sync-push": { admit: always, awaited: false },
  // Only from another device of this identity, on its own link.
  "known-keys": {
    admit: (m, from, ctx) =>
      logged(
        from === ctx.localPeerId &&
          ctx.ownDevice === true &&
          Array.isArray(m.keys) &&
          m.keys.length > 0 &&
          m.keys.length <= MAX_KNOWN_KEYS_PER_FRAME &&
          m.keys.every((k) => isRecord(k) && isHex64(k.peerId) && isHex64(k.x25519PublicKey) && isInteger(k.lastSeen)),
      ),
    rejectText: "rejected invalid known-keys from",
    awaited: true,
  },
  "file-offer": {
    rate: "file-offer",
    stores: () => 1,
    admit: (m) =>
      logged(
        isNonEmptyString(m.fileId) &&
          isTextWithin(m.fileName, MAX_FILE_NAME_BYTES, 1) &&
          isFiniteNumber(m.fileSize) &&
          m.fileSize > 0,
      ),
    rejectText: "rejected invalid file-offer from",
    awaited: false,
  },
  "file-accept": {
    admit: (m) => logged(isNonEmptyString(m.fileId)),
    rejectText: "rejected invalid file-accept from",
    awaited: true,
  },
  "file-chunk": {
    admit: (m) =>
      logged(
        isNonEmptyString(m.fileId) && isInteger(m.chunkIndex) && isInteger(m.totalChunks) && typeof m.data === "string",
      ),
    rejectText: "rejected invalid file-chunk from",
    awaited: true,
  },
  "dir-offer": {
    rate: "dir-offer",
    stores: () => 1,
    admit: (m) =>
      logged(
        isNonEmptyString(m.dirId) &&
          isTextWithin(m.dirName, MAX_FILE_NAME_BYTES, 1) &&
          Array.isArray(m.files) &&
          m.files.length <= MAX_DIR_OFFER_FILES &&
          m.files.every(
            (f) => isRecord(f) && isTextWithin(f.name, MAX_FILE_NAME_BYTES, 1) && isFiniteNumber(f.size) && f.size >= 0,
          ),
      ),
    rejectText: "rejected invalid dir-offer from",
    awaited: false,
  },
  "file-request": {
    admit: (m) => logged(isNonEmptyString(m.dirId) && isTextWithin(m.fileName, MAX_FILE_NAME_BYTES, 1)),
    rejectText: "rejected invalid file-request from",
    awaited: true,
  },
  "call-offer": callEntry,
  "call-answer": callEntry,
  "call-end": callEntry,
  "screen-share": callEntry,
  "known-servers": { rate: "known-servers", admit: (m) => silent(isStringList(m.urls, 100)), awaited: false },
};

export interface DispatcherDeps {
  rateLimiter: PeerRateLimiter;
  /** What each peer may make this side store per hour; none: unbounded (tests of other rules). */
  quota?: StoreQuota;
  metrics: Pick<Metrics, "increment">;
  /** Area "webrtc". */
  log: Logger;
}

/** Routes received frames through the dispatch table to registered handlers. */
export class PeerMessageDispatcher {
  private readonly handlers = new Map<string, PeerMessageHandler>();
  /** Per "<link>:<type>" of an exclusive type: the end of its chain, and how many frames are in it. */
  private readonly chains = new Map<string, { tail: Promise<void>; length: number }>();

  constructor(private readonly deps: DispatcherDeps) {}

  /** Plugs in the handler of a table type; returns the function that unplugs it. */
  register(type: string, handler: PeerMessageHandler): () => void {
    if (!Object.hasOwn(DISPATCH_TABLE, type)) throw new RangeError(`no dispatch entry for "${type}"`);
    this.handlers.set(type, handler);
    return () => {
      if (this.handlers.get(type) === handler) this.handlers.delete(type);
    };
  }

  hasHandler(type: string): boolean {
    return this.handlers.has(type);
  }

  /** Never rejects: every failure is absorbed, logged and counted. */
  async handlePeerMessage(ctx: HandlerContext, fromPeerId: string, text: unknown): Promise<void> {
    const { log, metrics } = this.deps;
    const peer = first8(fromPeerId);
    const invalid = (err?: unknown) => {
      metrics.increment("webrtc.rejected");
      log.warn(`invalid message from ${peer}`, ...(err === undefined ? [] : [err]));
    };
    try {
      if (typeof text !== "string") throw new TypeError("frame is not text");
      if (!isWithinFrameLimit(text)) {
        log.warn(`rejected oversized message from ${peer}...`);
        metrics.increment("webrtc.rejected");
        return;
      }
      const message = JSON.parse(text);
      // JSON null throws here and ends as an invalid message.
      const type: unknown = message.type;
      if (!isNonEmptyString(type) || !isRecord(message)) {
        log.warn(`rejected message without type from ${peer}`);
        metrics.increment("webrtc.rejected");
        return;
      }
      const pm = message as PeerMessage;
      const v = pm.v ?? PROTOCOL_VERSION;
      if (typeof v === "number" && v > PROTOCOL_VERSION) {
        log.warn(`peer ${peer} uses protocol v${v} (we support v${PROTOCOL_VERSION})`);
      }
      const entry = Object.hasOwn(DISPATCH_TABLE, type) ? DISPATCH_TABLE[type] : undefined;
      const handler = entry ? this.handlers.get(type) : undefined;
      if (!entry || !handler) {
        log.warn(`rejected unknown message type from ${peer}`);
        metrics.increment("webrtc.rejected");
        return;
      }
      if (entry.rate && !this.deps.rateLimiter.allowRate(fromPeerId, entry.rate)) return;
      const admission = entry.admit(pm, fromPeerId, ctx);
      if (admission !== "ok") {
        if (admission === "reject") {
          log.warn(`${entry.rejectText} ${peer}`);
          metrics.increment("webrtc.rejected");
        }
        return;
      }
      if (entry.stores && this.deps.quota && !this.deps.quota.charge(fromPeerId, entry.stores(pm), text.length)) {
        log.warn(`dropped ${type} from ${peer}: over its hourly storage quota`);
        metrics.increment("webrtc.rate_limited");
        return;
      }
      if (entry.exclusive) {
        const key = `${ctx.linkKey ?? fromPeerId}:${type}`;
        const chain = this.chains.get(key) ?? { tail: Promise.resolve(), length: 0 };
        if (chain.length >= MAX_WAITING_EXCLUSIVE) {
          log.warn(`dropped ${type} from ${peer}: too many still waiting to be answered`);
          metrics.increment("webrtc.rate_limited");
          return;
        }
        chain.length += 1;
        const run = async () => void (await handler(ctx, fromPeerId, pm));
        // An idle link's frame is handled at once, as every other frame is.
        chain.tail = (chain.length === 1 ? run() : chain.tail.then(run)).catch(invalid).finally(() => {
          chain.length -= 1;
          if (chain.length === 0 && this.chains.get(key) === chain) this.chains.delete(key);
        });
        this.chains.set(key, chain);
        return;
      }
      const result = handler(ctx, fromPeerId, pm);
      if (entry.awaited) {
        await result;
      } else if (result instanceof Promise) {
        result.catch(invalid);
      }
    } catch (err) {
      invalid(err);
    }
  }
}

let defaultDispatcher: PeerMessageDispatcher | null = null;
let defaultMetrics: Metrics | null = null;

/** The client-wide metrics, loaded from the preference store on first use. */
export function engineMetrics(): Metrics {
  if (!defaultMetrics) {
    defaultMetrics = new Metrics(defaultPreferences());
    defaultMetrics.load();
  }
  return defaultMetrics;
}

/**
 * The client-wide dispatcher: its rate-limit map lives as long as the page and
 * is shared by every session, link and relay.
 */
export function engineDispatcher(): PeerMessageDispatcher {
  if (!defaultDispatcher) {
    const metrics = engineMetrics();
    defaultDispatcher = new PeerMessageDispatcher({
      rateLimiter: new PeerRateLimiter(metrics),
      quota: new StoreQuota(),
      metrics,
      log: defaultLoggers().get("webrtc"),
    });
  }
  return defaultDispatcher;
}

/** Handles one received frame with the client-wide dispatcher. */
export function handlePeerMessage(ctx: HandlerContext, fromPeerId: string, text: unknown): Promise<void> {
  return engineDispatcher().handlePeerMessage(ctx, fromPeerId, text);
}
