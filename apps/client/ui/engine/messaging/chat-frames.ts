// The frames of one-to-one messaging: messages, receipts, reactions, edits,
// deletions, typing and presence.
import {
  isWithinBodyLimit,
  MAX_EMOJI_LENGTH,
  MAX_ENCRYPTED_BODY_LENGTH,
  MAX_NAME_BYTES,
  MAX_RECEIPT_IDS,
} from "./envelope";
import { bool, defineFrame, isField, json, list, num, oneOf, optional, record, text, type Infer } from "./frames";

/** A body of either bound: `isWithinBodyLimit` picks the one `encrypted` names. */
const body = () => text({ max: MAX_ENCRYPTED_BODY_LENGTH });
const ids = () => list(text(), { max: MAX_RECEIPT_IDS });

export const chatMessageFields = {
  id: text({ min: 1 }),
  senderPeerId: text({ min: 1 }),
  recipientPeerId: text({ min: 1 }),
  senderName: text({ maxBytes: MAX_NAME_BYTES }),
  body: body(),
  timestamp: num({ min: -Infinity }),
  encrypted: optional(json()),
  messageType: optional(json()),
  replyTo: optional(json()),
} as const;

const chatMessage = record(chatMessageFields);

/** A message as a peer sends it, in a "chat" frame or among the messages of a history answer. */
export function isChatMessage(x: unknown): x is Infer<typeof chatMessageFields> {
  return isField(chatMessage, x) && isWithinBodyLimit(x.body, x.encrypted);
}

export const chatFrame = defineFrame({
  type: "chat",
  fields: { message: chatMessage },
  refine: (f) => isWithinBodyLimit(f.message.body, f.message.encrypted),
  // A message is its sender's own: nobody forwards another's.
  admit: (f, from) => f.message.senderPeerId === from,
  // A link that opens flushes every message queued while it was down, at
  // once: thousands after a long absence. The burst takes such a queue; the
  // hourly store quota, not the rate, is what bounds a stranger's flood.
  budget: { burst: 10_000, perSecond: 100 },
  stores: () => 1,
  rejectText: "rejected invalid chat message from",
  awaited: false,
});

export const messageDeliveredFrame = defineFrame({
  type: "message-delivered",
  fields: { messageIds: ids() },
  rate: { perWindow: 60 },
  awaited: false,
});

export const messageReadFrame = defineFrame({
  type: "message-read",
  fields: { messageIds: ids() },
  rate: { perWindow: 60 },
  awaited: false,
});

export const messageReactionFrame = defineFrame({
  type: "message-reaction",
  fields: { messageId: text({ min: 1 }), emoji: text({ min: 1, max: MAX_EMOJI_LENGTH }), action: optional(json()) },
  rate: { perWindow: 30 },
  awaited: false,
});

export const messageEditFrame = defineFrame({
  type: "message-edit",
  fields: { messageId: text({ min: 1 }), newBody: body(), encrypted: optional(json()) },
  refine: (f) => isWithinBodyLimit(f.newBody, f.encrypted),
  budget: { burst: 200, perSecond: 5 },
  stores: () => 1,
  awaited: false,
});

export const messageDeletedFrame = defineFrame({
  type: "message-deleted",
  fields: { messageIds: ids() },
  budget: { burst: 200, perSecond: 5 },
  stores: (f) => f.messageIds.length,
  awaited: false,
});

export const typingFrame = defineFrame({
  type: "typing",
  fields: { isTyping: bool() },
  rate: { perWindow: 20 },
  awaited: false,
});

export const presenceFrame = defineFrame({
  type: "presence",
  fields: { status: oneOf("online", "away") },
  rate: { perWindow: 10 },
  awaited: false,
});

export const CHAT_FRAMES = [
  chatFrame,
  messageDeliveredFrame,
  messageReadFrame,
  messageReactionFrame,
  messageEditFrame,
  messageDeletedFrame,
  typingFrame,
  presenceFrame,
] as const;
