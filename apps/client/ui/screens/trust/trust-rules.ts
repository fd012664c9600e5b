import type { ChatMessage } from "../../engine/messaging/conversation-cache";
import { sameName, type TimelineEvent } from "../../engine/trust/trust";

export interface NamedPeer {
  peerId: string;
  name: string;
}

/**
 * The warning a peer's name earns when someone else the user knows goes by
 * it: a contact first (the one an impostor would copy), then any other peer
 * listed or remembered. Null when the name is nobody else's.
 */
export function sameNameWarning(
  peerId: string,
  name: string,
  contacts: readonly NamedPeer[],
  others: readonly NamedPeer[],
): string | null {
  const contact = contacts.find((c) => c.peerId !== peerId && sameName(c.name, name));
  if (contact) return `Same name as your contact ${contact.name}`;
  const other = others.find((o) => o.peerId !== peerId && sameName(o.name, name));
  return other ? `Same name as another peer, ${other.name}` : null;
}

/** A message type no peer sends: an event of the conversation, shown among its messages. */
export const EVENT_MESSAGE_TYPE = "timeline-event";

/** The events as list entries (their id sorts them among the messages by time). */
export function withEvents(list: readonly ChatMessage[], events: readonly TimelineEvent[]): readonly ChatMessage[] {
  if (events.length === 0) return list;
  const rows: ChatMessage[] = events.map((e) => ({
    id: e.id,
    senderPeerId: "",
    senderName: "",
    recipientPeerId: e.conversation,
    body: e.text,
    timestamp: e.at,
    encrypted: false,
    messageType: EVENT_MESSAGE_TYPE,
  }));
  const out: ChatMessage[] = [];
  let i = 0;
  let j = 0;
  while (i < list.length || j < rows.length) {
    const m = list[i];
    const e = rows[j];
    if (e && (!m || e.id < m.id)) {
      out.push(e);
      j += 1;
    } else if (m) {
      out.push(m);
      i += 1;
    }
  }
  return out;
}

export function isEvent(m: ChatMessage): boolean {
  return m.messageType === EVENT_MESSAGE_TYPE;
}

/** "12 Jan 2027, 14:03" in the user's locale. */
export function seenAt(ms: number): string {
  return new Date(ms).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}
