import type { ChatMessage, ConversationCache } from "../messaging/conversation-cache";
import { MAX_FRAME_SIZE, MAX_KNOWN_KEYS_PER_FRAME } from "../messaging/envelope";
import type { PinnedKey } from "../messaging/key-pinning";
import type { HandlerContext } from "../messaging/dispatch";
import type { ModuleRegistry, SessionContext, SessionModule } from "../transport/session-module";
import { HistorySync, type HistoryPort, type HistoryReceipts } from "./history-sync";
import { Replication, type ReplicationPort, type ReplicationProgress } from "./replication";
import {
  crSyncPushFrame,
  crSyncRequestFrame,
  crSyncResponseFrame,
  knownKeysFrame,
  syncRequestFrame,
  syncResponseFrame,
} from "./sync-frames";

/** A link's send buffer is let drain to this before the next bulk frame goes out. */
export const BULK_LOW_WATER = 1 << 20;

export interface SyncDeps {
  cache: ConversationCache;
  /** Known groups' ids, in the group store's order. */
  groupIds: () => readonly string[];
  /** Members of a known group, or undefined. */
  groupMembers: (groupId: string) => readonly string[] | undefined;
  /** Pinned peer keys, handed between the devices of this identity. */
  keys?: OwnDeviceKeys;
  /** Whether a group message carries its author's valid signature. */
  verifyGroupMessage: (m: ChatMessage) => Promise<boolean>;
  /** Delivery marks that history sync carries (see `HistoryReceipts`). */
  receipts?: HistoryReceipts;
}

/** What the key pinning offers the devices of one identity. */
export interface OwnDeviceKeys {
  pinnedKeys(): Promise<PinnedKey[]>;
  adoptFromOwnDevice(keys: readonly PinnedKey[]): Promise<void>;
  onPinned(listener: (key: PinnedKey) => void): () => void;
}

/** The link a frame came in on: the peer's id, or a device link's own key. */
function linkOf(c: HandlerContext, from: string): string {
  return c.linkKey ?? from;
}

/**
 * History sync and replicated-store sync as one feature: both start when a
 * link opens ("sync" step), and every message written, edited or deleted
 * here nudges the other devices of this identity. Frames are answered on the link they came in on, so each
 * device of this identity is served on its own link.
 */
export class SyncModule implements SessionModule {
  readonly name = "sync";
  history!: HistorySync;
  replication!: Replication;
  private ctx!: SessionContext;
  /** Links that were sent a history-sync request since they opened. */
  private readonly asked = new Set<string>();

  constructor(private readonly deps: SyncDeps) {}

  register(r: ModuleRegistry): void {
    const ctx = (this.ctx = r.context);
    const l = ctx.loggers;
    const localPeerId = () => ctx.identity()?.public_key ?? null;
    const drain = async (key: string) => {
      const link = ctx.connMgr.get(key);
      if (!link || !link.isOpen) return false;
      if (link.bufferedAmount > BULK_LOW_WATER) await link.waitForBufferedAmountLow(BULK_LOW_WATER);
      return link.isOpen && ctx.connMgr.get(key) === link;
    };
    // A bulk frame fits both the receiver's frame limit and what the link's channel takes.
    const maxFrameBytes = (key: string) =>
      Math.min(MAX_FRAME_SIZE, ctx.connMgr.get(key)?.maxMessageSize ?? MAX_FRAME_SIZE);
    const historyPort: HistoryPort = {
      localPeerId,
      maxFrameBytes,
      send: (key, text) => ctx.sendTo(key, text),
      isOpen: (key) => ctx.isLinkOpen(key),
      drain,
      sharedGroups: (local, peer) =>
        this.deps.groupIds().filter((id) => {
          const members = this.deps.groupMembers(id);
          return members !== undefined && members.includes(local) && members.includes(peer);
        }),
      groupMembers: (id) => this.deps.groupMembers(id),
      verifyGroupMessage: (m) => this.deps.verifyGroupMessage(m),
    };
    this.history = new HistorySync({
      cache: this.deps.cache,
      port: historyPort,
      receipts: this.deps.receipts,
      metrics: ctx.metrics,
      log: l.get("webrtc"),
      syncLog: l.get("cr-sync"),
    });
    const replicationPort: ReplicationPort = {
      localPeerId,
      maxFrameBytes,
      localSiteId: () => ctx.localSiteId(),
      send: (key, text) => ctx.sendTo(key, text),
      isOpen: (key) => ctx.isLinkOpen(key),
      drain,
      ownDeviceLinks: () => {
        const local = localPeerId();
        return [...ctx.connMgr.getConnectedPeerIds()].filter(
          (key) => ctx.connMgr.get(key)?.remotePeerId === local && ctx.isProvenDevice(key),
        );
      },
      sendSyncRequest: (peerId, key) => this.ask(peerId, key),
      merged: async (written, deleted) => {
        if (deleted.length > 0) this.deps.cache.recordDeletions(deleted);
        await this.deps.cache.mergeStoreRows(written);
      },
    };
    this.replication = new Replication(
      { bridge: ctx.bridge, timers: ctx.timers, port: replicationPort, log: l.get("cr-sync") },
      ctx.crSyncMap as Map<string, ReplicationProgress>,
    );

    r.handle(syncRequestFrame, (c, from, m) => {
      const key = linkOf(c, from);
      // Whoever asks is asked back once per link, so that history flows both
      // ways even when only one side started the exchange.
      if (!this.asked.has(key)) this.ask(from, key);
      return this.history.answerSyncRequest(from, m, key);
    });
    r.handle(syncResponseFrame, (_c, from, m) => void this.history.receiveSyncResponse(from, m));
    // The own `PeerId` as sender means nothing by itself (a relay can claim
    // it): replication runs only on a device link whose device proved the identity.
    const ownClaim = (c: HandlerContext, from: string, type: string) => {
      if (from !== localPeerId() || c.ownDevice === true) return false;
      l.get("cr-sync").warn(`dropped ${type} claiming our own PeerId on a link that is no proven device link`);
      return true;
    };
    r.handle(crSyncRequestFrame, (c, from, m) =>
      ownClaim(c, from, "cr-sync-request")
        ? undefined
        : this.replication.answerReplicationRequest(from, m, linkOf(c, from)),
    );
    r.handle(crSyncResponseFrame, (c, from, m) =>
      ownClaim(c, from, "cr-sync-response")
        ? undefined
        : this.replication.applyReplicationResponse(from, m, linkOf(c, from)),
    );
    r.handle(crSyncPushFrame, (c, from) =>
      ownClaim(c, from, "cr-sync-push") ? undefined : this.replication.startPeerSync(from, linkOf(c, from)),
    );
    r.onLoad("replicationProgress", () => this.replication.loadReplicationState());
    r.onLinkOpen("sync", async (peerId, link) => {
      if (peerId === localPeerId() && !ctx.isProvenDevice(link.linkKey)) return;
      if (peerId === localPeerId()) await this.sendPinnedKeys(link.linkKey);
      this.replication.startPeerSync(peerId, link.linkKey);
    });
    r.onLinkClose("sync", (_peerId, key) => {
      this.asked.delete(key);
      this.replication.linkClosed(key);
    });
    r.onTeardown(this.deps.cache.onStoreChange(() => this.replication.schedulePush()));
    r.onTeardown(() => this.replication.dispose());

    // Only one device of this identity links to a given peer and verifies its
    // key; the others learn the key from it, to read and write that
    // conversation too (what they write goes out through that device).
    const keys = this.deps.keys;
    if (keys) {
      r.handle(knownKeysFrame, (c, from, m) =>
        ownClaim(c, from, "known-keys") ? undefined : keys.adoptFromOwnDevice(m.keys),
      );
      r.onTeardown(
        keys.onPinned((key) => {
          for (const link of replicationPort.ownDeviceLinks()) ctx.sendTo(link, knownKeysFrame.encode({ keys: [key] }));
        }),
      );
    }
  }

  private async sendPinnedKeys(linkKey: string): Promise<void> {
    const keys = this.deps.keys;
    if (!keys) return;
    let pinned: PinnedKey[];
    try {
      pinned = await keys.pinnedKeys();
    } catch (err) {
      this.ctx.loggers.get("tofu").warn("failed to read pinned keys for own device:", err);
      return;
    }
    for (let i = 0; i < pinned.length; i += MAX_KNOWN_KEYS_PER_FRAME) {
      if (!this.ctx.sendTo(linkKey, knownKeysFrame.encode({ keys: pinned.slice(i, i + MAX_KNOWN_KEYS_PER_FRAME) })))
        return;
    }
  }

  private ask(peerId: string, key: string): void {
    if (!this.ctx.isLinkOpen(key)) return;
    this.asked.add(key);
    this.history.sendSyncRequest(peerId, key);
  }
}
