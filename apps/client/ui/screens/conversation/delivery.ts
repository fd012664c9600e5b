import type { DeliveryStatus } from "../../engine/messaging/conversation-cache";

export interface DeliveryMark {
  mark: string;
  /** The word shown beside the mark: the colour alone says nothing to many. */
  word: string;
  tooltip: string;
  tone: string;
}

/** What a row shows: the store's delivery status, or "mailbox" while the message waits in the peer's mailbox. */
export type RowStatus = DeliveryStatus | "mailbox";

/** How each delivery status shows beside one's own message. */
export const DELIVERY_MARKS: Record<RowStatus, DeliveryMark> = {
  read: { mark: "✓✓", word: "Read", tooltip: "Read by recipient", tone: "text-primary" },
  delivered: { mark: "✓✓", word: "Delivered", tooltip: "Delivered to peer", tone: "text-success" },
  sent: { mark: "✓", word: "Sent", tooltip: "Sent to network", tone: "text-muted-foreground" },
  mailbox: { mark: "✉", word: "Sent to mailbox", tooltip: "Sent to mailbox", tone: "text-muted-foreground" },
  queued: { mark: "●", word: "Queued", tooltip: "Queued — peer is offline", tone: "text-warning" },
  failed: { mark: "✗", word: "Failed", tooltip: "Failed to send", tone: "text-danger" },
  "not-saved": { mark: "✗", word: "Not saved", tooltip: "Not saved on this device", tone: "text-danger" },
};

/** Quick reactions, in the order the picker shows them. */
export const QUICK_REACTIONS = ["👍", "❤️", "😂", "😮", "😢", "🎉"] as const;

/** The first `limit` characters, with "..." when there were more. */
export function clip(text: string, limit: number): string {
  return text.length > limit ? `${text.slice(0, limit)}...` : text;
}

export const QUOTE_LIMIT = 80;
export const REPLY_PREVIEW_LIMIT = 60;
