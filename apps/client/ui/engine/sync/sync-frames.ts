// The frames of history exchange with a peer (what each side holds of the
// conversations they share) and of replication between devices of this
// identity, with the pinned keys those devices share.
import { MAX_KNOWN_KEYS_PER_FRAME, MAX_SYNC_KNOWN_IDS, MAX_SYNC_RESPONSE_MESSAGES } from "../messaging/envelope";
import { defineFrame, hex64, int, json, list, optional, record, text } from "../messaging/frames";

export const syncRequestFrame = defineFrame({
  type: "sync-request",
  fields: {
    conversationWith: text({ min: 1 }),
    knownIds: list(text(), { max: MAX_SYNC_KNOWN_IDS }),
    rangeStart: optional(json()),
    rangeEnd: optional(json()),
  },
  // Only the local identity has a history to answer from.
  ready: (ctx) => ctx.identityRef !== null,
  // Each side asks about its own conversation with the other.
  admit: (f, from) => f.conversationWith === from,
  // A long history is asked for in runs of 5000 ids, all sent at once.
  budget: { burst: 64, perSecond: 4 },
  // Answering one reads and sends up to the whole conversation.
  exclusive: true,
  rejectText: "rejected invalid sync-request from",
  awaited: false,
});

export const syncResponseFrame = defineFrame({
  type: "sync-response",
  // Each message is checked as it is merged.
  fields: { messages: list(json(), { max: MAX_SYNC_RESPONSE_MESSAGES }) },
  budget: { burst: 100, perSecond: 10 },
  stores: (f) => f.messages.length,
  rejectText: "rejected invalid sync-response from",
  awaited: false,
});

export const crSyncRequestFrame = defineFrame({
  type: "cr-sync-request",
  fields: { siteId: text({ min: 1 }), sinceVersion: int() },
  rejectText: "rejected invalid cr-sync-request from",
  awaited: true,
});

export const crSyncResponseFrame = defineFrame({
  type: "cr-sync-response",
  // Each change is checked by the replication as it is applied.
  fields: {
    changes: list(json(), { max: Infinity }),
    dbVersion: optional(json()),
    throughVersion: optional(json()),
    more: optional(json()),
  },
  rejectText: "rejected invalid cr-sync-response from",
  awaited: true,
});

export const crSyncPushFrame = defineFrame({ type: "cr-sync-push", fields: {}, awaited: false });

export const knownKeysFrame = defineFrame({
  type: "known-keys",
  fields: {
    keys: list(record({ peerId: hex64(), x25519PublicKey: hex64(), lastSeen: int() }), {
      min: 1,
      max: MAX_KNOWN_KEYS_PER_FRAME,
    }),
  },
  origin: "own-device",
  rejectText: "rejected invalid known-keys from",
  awaited: true,
});

export const SYNC_FRAMES = [
  syncRequestFrame,
  syncResponseFrame,
  crSyncRequestFrame,
  crSyncResponseFrame,
  crSyncPushFrame,
  knownKeysFrame,
] as const;
