import type { ChatMessage, DeletedTrace } from "../../engine/messaging/conversation-cache";
import type { Shown } from "./MessageList";

/** The message type of a row that stands where a deleted message was. */
export const DELETED_TYPE = "deleted";

export const DELETED_TEXT = "This message was deleted";

/**
 * The shown list with a mark where each deleted message stood, in id order
 * (ids sort by time). A search shows only matches, so no marks then.
 */
export function withTraces(shown: readonly Shown[], traces: readonly DeletedTrace[], query: string): readonly Shown[] {
  if (traces.length === 0 || query !== "") return shown;
  const out: Shown[] = [];
  let t = 0;
  for (const s of shown) {
    let next = traces[t];
    while (next && next.id < s.id) {
      out.push(traceRow(next));
      next = traces[++t];
    }
    // A message that came back (another device had it) shows, not its mark.
    if (next && next.id === s.id) t++;
    out.push(s);
  }
  for (const rest of traces.slice(t)) out.push(traceRow(rest));
  return out;
}

function traceRow(trace: DeletedTrace): Shown {
  const m: ChatMessage = {
    id: trace.id,
    senderPeerId: trace.senderPeerId,
    senderName: "",
    recipientPeerId: "",
    body: "",
    timestamp: trace.timestamp,
    encrypted: false,
    messageType: DELETED_TYPE,
  };
  return { id: trace.id, body: "", m };
}
