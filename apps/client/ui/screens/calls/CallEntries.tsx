import { Phone, PhoneIncoming, PhoneMissed, PhoneOutgoing, Video } from "lucide-react";
import type { ChatMessage } from "../../engine/messaging/conversation-cache";
import { callEntryText, type CallEntry, type CallOutcome } from "../../engine/calls/call-log";
import { seenAt } from "../trust/trust-rules";
import { cn } from "../ui/cn";

/** Message types no peer sends: "call-entry/<outcome>/<direction>/<mediaType>". */
const CALL_ENTRY_PREFIX = "call-entry/";

export function isCallEntry(m: ChatMessage): boolean {
  return m.messageType.startsWith(CALL_ENTRY_PREFIX);
}

/** The call entries as list entries, each at its place by time (their ids sort with the messages'). */
export function withCallEntries(list: readonly ChatMessage[], entries: readonly CallEntry[]): readonly ChatMessage[] {
  if (entries.length === 0) return list;
  const rows = entries.map((e): ChatMessage => ({
    id: e.id,
    senderPeerId: "",
    senderName: "",
    recipientPeerId: e.conversation,
    body: callEntryText(e),
    timestamp: e.at,
    encrypted: false,
    messageType: `${CALL_ENTRY_PREFIX}${e.outcome}/${e.direction}/${e.mediaType}`,
  }));
  return [...list, ...rows].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

/** One call in the timeline: what became of it, with an icon saying its way and kind. */
export function CallEntryRow({ m }: { m: ChatMessage }) {
  const [outcome, direction, mediaType] = m.messageType.slice(CALL_ENTRY_PREFIX.length).split("/") as [
    CallOutcome,
    string,
    string,
  ];
  const missed = outcome !== "completed";
  const Icon = missed
    ? PhoneMissed
    : mediaType === "video"
      ? Video
      : direction === "incoming"
        ? PhoneIncoming
        : direction === "outgoing"
          ? PhoneOutgoing
          : Phone;
  return (
    <div id={`msg-${m.id}`} data-event data-call-entry={outcome} className="flex justify-center px-4 py-1.5">
      <span
        className={cn(
          "inline-flex items-center gap-1.5 rounded-full bg-muted px-3 py-1 text-center text-xs",
          missed ? "font-medium text-foreground" : "text-muted-foreground",
        )}
        title={seenAt(m.timestamp)}
      >
        <Icon aria-hidden className={cn("size-3.5", missed && "text-danger")} />
        {m.body}
      </span>
    </div>
  );
}
