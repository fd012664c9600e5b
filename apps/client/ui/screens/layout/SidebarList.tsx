import { observeElementRect, useVirtualizer, type Virtualizer } from "@tanstack/react-virtual";
import { Archive, BellOff, ChevronDown, ChevronRight, Ellipsis, Pin, UserPlus, Users } from "lucide-react";
import { DropdownMenu } from "radix-ui";
import { useRef, type MouseEvent } from "react";
import type { PeerPresence } from "../../engine/messaging/typing-presence";
import { Identicon } from "../identicon";
import { Button } from "../ui/button";
import { cn } from "../ui/cn";
import { StatusDot, type DotTone } from "../ui/status-dot";
import type { ConversationEntry, MarkAction, PeerEntry, SidebarRow } from "./conversation-list";

const PRESENCE_TONE: Record<PeerPresence, DotTone> = { online: "success", away: "warning", offline: "neutral" };

/**
 * Each kind of row has one height, so the list knows where every row is
 * without drawing it: with ten thousand peers online only the rows in view
 * (and a few either side) are in the page.
 */
export const ROW_HEIGHT: Record<SidebarRow["kind"], number> = {
  heading: 30,
  conversation: 56,
  contact: 40,
  peer: 40,
  archived: 36,
  empty: 40,
};
const OVERSCAN = 6;
/** The size taken while the list measures none (hidden, or a page that lays nothing out). */
const UNMEASURED = { width: 300, height: 800 };

export interface SidebarListProps {
  rows: readonly SidebarRow[];
  selected: string | null;
  /** Formats a conversation's time for its row. */
  timeOf: (at: number) => string;
  onSelect: (id: string) => void;
  onMark: (action: MarkAction) => void;
  onToggleArchived: () => void;
  onContactRequest?: (peerId: string) => void;
  onEmptyClick: () => void;
  /** The list's size before it is measured (tests give one; the page measures). */
  initialRect?: { width: number; height: number };
}

const rowButton =
  "flex min-w-0 flex-1 items-center gap-2.5 rounded-md px-2 text-left text-sm outline-none hover:bg-muted focus-visible:ring-2 focus-visible:ring-ring/60";

function UnreadBadge({ count, muted }: { count: number; muted?: boolean }) {
  if (count <= 0) return null;
  return (
    <span
      role="img"
      aria-label={`${count} unread`}
      className={cn(
        "shrink-0 rounded-full px-1.5 text-[0.7rem] leading-5 font-semibold",
        muted ? "bg-muted text-muted-foreground" : "bg-primary text-primary-foreground",
      )}
    >
      {count}
    </span>
  );
}

function Avatar({ id, presence, group }: { id: string; presence?: PeerPresence; group?: boolean }) {
  if (group) {
    return (
      <span className="flex size-8 shrink-0 items-center justify-center rounded-md bg-muted">
        <Users aria-hidden className="size-4 text-muted-foreground" />
      </span>
    );
  }
  return (
    <span className="relative shrink-0">
      <Identicon publicKey={id} size={presence === undefined ? 24 : 32} decorative />
      {presence ? (
        <StatusDot tone={PRESENCE_TONE[presence]} className="absolute -right-0.5 -bottom-0.5 size-2.5 shadow-none" />
      ) : null}
    </span>
  );
}

/** Whether a direct WebRTC link to the peer is open. */
function LinkDot({ open }: { open: boolean }) {
  const label = open ? "Direct link open" : "No direct link";
  return (
    <span
      role="img"
      aria-label={label}
      title={label}
      className={cn("size-1.5 shrink-0 rounded-full", open ? "bg-success" : "bg-muted-foreground/40")}
    />
  );
}

function ConversationOptions({ entry, onMark }: { entry: ConversationEntry; onMark: (a: MarkAction) => void }) {
  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger asChild>
        <Button
          variant="ghost"
          size="icon"
          className="size-7 shrink-0 [&_svg]:size-4"
          aria-label={`Options for ${entry.name}`}
        >
          <Ellipsis aria-hidden />
        </Button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content
          align="end"
          className="z-50 min-w-40 rounded-md border border-border bg-card p-1 text-sm text-card-foreground shadow-md"
        >
          {entry.archived ? null : (
            <DropdownMenu.Item
              className="cursor-pointer rounded px-2 py-1.5 outline-none data-highlighted:bg-muted"
              onSelect={() => onMark({ type: entry.pinned ? "unpin" : "pin", id: entry.id })}
            >
              {entry.pinned ? "Unpin" : "Pin"}
            </DropdownMenu.Item>
          )}
          <DropdownMenu.Item
            className="cursor-pointer rounded px-2 py-1.5 outline-none data-highlighted:bg-muted"
            onSelect={() => onMark({ type: entry.muted ? "unmute" : "mute", id: entry.id })}
          >
            {entry.muted ? "Unmute" : "Mute"}
          </DropdownMenu.Item>
          <DropdownMenu.Item
            className="cursor-pointer rounded px-2 py-1.5 outline-none data-highlighted:bg-muted"
            onSelect={() =>
              onMark(
                entry.archived
                  ? { type: "unarchive", id: entry.id }
                  : { type: "archive", id: entry.id, lastId: entry.lastId },
              )
            }
          >
            {entry.archived ? "Unarchive" : "Archive"}
          </DropdownMenu.Item>
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

const PRESENCE_WORD: Record<PeerPresence, string> = { online: "online", away: "away", offline: "offline" };

function ConversationRow({
  entry,
  selected,
  time,
  onSelect,
  onMark,
}: {
  entry: ConversationEntry;
  selected: boolean;
  time: string | null;
  onSelect: () => void;
  onMark: (a: MarkAction) => void;
}) {
  const bold = entry.unread > 0 && !entry.muted;
  return (
    <>
      <button
        type="button"
        onClick={onSelect}
        aria-current={selected ? "true" : undefined}
        className={cn(rowButton, "h-full py-1", selected && "bg-background-accent")}
      >
        <Avatar id={entry.id} presence={entry.presence} group={entry.kind === "group"} />
        <span className="flex min-w-0 flex-1 flex-col">
          <span className="flex items-center gap-1.5">
            <span className={cn("min-w-0 flex-1 truncate", bold && "font-semibold")}>
              <bdi>{entry.name}</bdi>
              {entry.presence ? <span className="sr-only">, {PRESENCE_WORD[entry.presence]}</span> : null}
              {entry.kind === "group" && entry.members !== undefined ? (
                <span className="sr-only">, group of {entry.members}</span>
              ) : null}
            </span>
            {entry.pinned ? (
              <>
                <Pin aria-hidden className="size-3 shrink-0 text-muted-foreground" />
                <span className="sr-only">pinned</span>
              </>
            ) : null}
            {entry.muted ? (
              <>
                <BellOff aria-hidden className="size-3 shrink-0 text-muted-foreground" />
                <span className="sr-only">muted</span>
              </>
            ) : null}
            {time ? <span className="shrink-0 text-xs text-muted-foreground">{time}</span> : null}
          </span>
          <span className="flex items-center gap-1.5">
            <span className="min-w-0 flex-1 truncate text-xs text-muted-foreground">
              {entry.waiting ? `${entry.waiting} waiting · ` : ""}
              <bdi>{entry.preview ?? "No messages yet"}</bdi>
            </span>
            <UnreadBadge count={entry.unread} muted={entry.muted} />
          </span>
        </span>
      </button>
      <ConversationOptions entry={entry} onMark={onMark} />
      {entry.kind === "direct" ? <LinkDot open={entry.linkOpen ?? false} /> : null}
    </>
  );
}

function PeerRow({
  peer,
  selected,
  onSelect,
  onContactRequest,
}: {
  peer: PeerEntry;
  selected: boolean;
  onSelect: () => void;
  onContactRequest?: () => void;
}) {
  return (
    <>
      <button
        type="button"
        onClick={onSelect}
        aria-current={selected ? "true" : undefined}
        className={cn(rowButton, "h-full py-1", selected && "bg-background-accent", peer.unread > 0 && "font-semibold")}
      >
        <span className="relative shrink-0">
          <Identicon publicKey={peer.peerId} size={24} decorative />
          <StatusDot
            tone={PRESENCE_TONE[peer.presence]}
            className="absolute -right-0.5 -bottom-0.5 size-2 shadow-none"
          />
        </span>
        <span className="min-w-0 flex-1 truncate">
          <bdi>{peer.name}</bdi>
          <span className="sr-only">, {PRESENCE_WORD[peer.presence]}</span>
          {peer.version ? <span className="text-xs text-muted-foreground"> (v{peer.version})</span> : null}
          {peer.unverifiable ? (
            <span className="block truncate text-xs text-muted-foreground">
              uses an older version that cannot be verified
            </span>
          ) : null}
        </span>
        <UnreadBadge count={peer.unread} />
      </button>
      {peer.contact === "requested" ? <span className="text-xs text-muted-foreground">requested</span> : null}
      {peer.contact === "none" && onContactRequest ? (
        <Button
          variant="ghost"
          size="icon"
          className="size-6 [&_svg]:size-3.5"
          aria-label={`Send contact request to ${peer.name}`}
          title="Send contact request"
          onClick={onContactRequest}
        >
          <UserPlus aria-hidden />
        </Button>
      ) : null}
      <LinkDot open={peer.linkOpen} />
    </>
  );
}

function rowAttributes(row: SidebarRow): Record<string, string> {
  if (row.kind === "conversation") {
    const e = row.entry;
    if (e.kind === "group") return { "data-kind": "group", "data-group-id": e.id };
    return { "data-kind": "conversation", "data-peer-id": e.id, "data-link": e.linkOpen ? "open" : "none" };
  }
  if (row.kind === "peer" || row.kind === "contact") {
    const link = row.peer.linkOpen ? "open" : "none";
    return { "data-kind": row.kind, "data-peer-id": row.peer.peerId, "data-link": link };
  }
  return { "data-kind": row.kind };
}

/** The sidebar's conversations, contacts and online peers, drawn a window of rows at a time. */
export function SidebarList(p: SidebarListProps) {
  const scroller = useRef<HTMLDivElement>(null);
  // eslint-disable-next-line react-hooks/incompatible-library -- the virtualizer's functions change with the rows; nothing here memoises them
  const virtual = useVirtualizer({
    count: p.rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: (i) => ROW_HEIGHT[p.rows[i]?.kind ?? "peer"],
    getItemKey: (i) => p.rows[i]?.key ?? i,
    overscan: OVERSCAN,
    initialRect: p.initialRect ?? UNMEASURED,
    // A list that measures no height still draws a screenful, not nothing.
    observeElementRect: (instance: Virtualizer<HTMLDivElement, Element>, cb) =>
      observeElementRect(instance, (rect) => cb(rect.height > 0 ? rect : (p.initialRect ?? UNMEASURED))),
  });
  const onClick = (e: MouseEvent) => {
    if (e.target === e.currentTarget) p.onEmptyClick();
  };
  return (
    <div
      ref={scroller}
      data-testid="sidebar-list"
      className="min-h-0 flex-1 overflow-y-auto px-3 pb-2"
      onClick={onClick}
    >
      <div
        role="list"
        aria-label="Conversations and people"
        className="relative w-full"
        style={{ height: virtual.getTotalSize() }}
        onClick={onClick}
      >
        {virtual.getVirtualItems().map((item) => {
          const row = p.rows[item.index];
          if (!row) return null;
          return (
            <div
              key={item.key}
              role="listitem"
              aria-setsize={p.rows.length}
              aria-posinset={item.index + 1}
              {...rowAttributes(row)}
              className="absolute top-0 left-0 flex w-full items-center gap-1"
              style={{ height: item.size, transform: `translateY(${item.start}px)` }}
            >
              {renderRow(row, p)}
            </div>
          );
        })}
      </div>
    </div>
  );
}

function renderRow(row: SidebarRow, p: SidebarListProps) {
  switch (row.kind) {
    case "heading":
      return (
        <h2 className="mt-2 px-1 text-xs font-semibold tracking-wide text-muted-foreground uppercase">{row.label}</h2>
      );
    case "conversation":
      return (
        <ConversationRow
          entry={row.entry}
          selected={p.selected === row.entry.id}
          time={row.entry.lastAt === null ? null : p.timeOf(row.entry.lastAt)}
          onSelect={() => p.onSelect(row.entry.id)}
          onMark={p.onMark}
        />
      );
    case "contact":
    case "peer": {
      const peer = row.peer;
      return (
        <PeerRow
          peer={peer}
          selected={p.selected === peer.peerId}
          onSelect={() => p.onSelect(peer.peerId)}
          onContactRequest={p.onContactRequest ? () => p.onContactRequest?.(peer.peerId) : undefined}
        />
      );
    }
    case "archived":
      return (
        <button
          type="button"
          aria-expanded={row.open}
          onClick={p.onToggleArchived}
          className={cn(rowButton, "h-full text-muted-foreground")}
        >
          {row.open ? <ChevronDown aria-hidden className="size-4" /> : <ChevronRight aria-hidden className="size-4" />}
          <Archive aria-hidden className="size-4" />
          Archived ({row.count})
        </button>
      );
    case "empty":
      return <p className="px-1 text-sm text-muted-foreground">{row.text}</p>;
  }
}
