import { PrefKey, type PreferenceStore } from "../../engine/core/preferences";
import type { PeerPresence } from "../../engine/messaging/typing-presence";

/**
 * Pins, mutes, archives and the conversations started from a link live with
 * the screens' other settings in `preferences.json`: they are how this
 * device shows the list, not part of any conversation, so they need no
 * store table, no migration and nothing replicated to a peer. The alerts
 * read the "muted" list from the same value.
 */
export const CONVERSATIONS_KEY = PrefKey.Conversations;
/** More than anyone pins or archives; a damaged file cannot grow the page without bound. */
export const MAX_MARKED = 10_000;
const ID_LIMIT = 128;

export interface ConversationMarks {
  readonly pinned: ReadonlySet<string>;
  readonly muted: ReadonlySet<string>;
  /** Conversation id → the id of its newest message when it was archived ("" for none). */
  readonly archived: ReadonlyMap<string, string>;
  /** Peers a conversation was started with from a link or an id → the name the link gave ("" for none). */
  readonly started: ReadonlyMap<string, string>;
}

export const NO_MARKS: ConversationMarks = {
  pinned: new Set(),
  muted: new Set(),
  archived: new Map(),
  started: new Map(),
};

const isId = (v: unknown): v is string => typeof v === "string" && v.length > 0 && v.length <= ID_LIMIT;

function idSet(v: unknown): Set<string> {
  return new Set(Array.isArray(v) ? v.filter(isId).slice(0, MAX_MARKED) : []);
}

function idMap(v: unknown, limit: number): Map<string, string> {
  const out = new Map<string, string>();
  if (typeof v !== "object" || v === null || Array.isArray(v)) return out;
  for (const [k, value] of Object.entries(v as Record<string, unknown>)) {
    if (out.size >= MAX_MARKED) break;
    if (isId(k) && typeof value === "string" && value.length <= limit) out.set(k, value);
  }
  return out;
}

/** The stored marks; anything unreadable or malformed is left out, never thrown. */
export function loadMarks(prefs: PreferenceStore): ConversationMarks {
  let raw: unknown;
  try {
    raw = JSON.parse(prefs.get(CONVERSATIONS_KEY) ?? "null");
  } catch {
    return NO_MARKS;
  }
  if (typeof raw !== "object" || raw === null) return NO_MARKS;
  const r = raw as Record<string, unknown>;
  return {
    pinned: idSet(r.pinned),
    muted: idSet(r.muted),
    archived: idMap(r.archived, ID_LIMIT),
    started: idMap(r.started, 200),
  };
}

export function storeMarks(prefs: PreferenceStore, marks: ConversationMarks): void {
  prefs.set(
    CONVERSATIONS_KEY,
    JSON.stringify({
      pinned: [...marks.pinned],
      muted: [...marks.muted],
      archived: Object.fromEntries(marks.archived),
      started: Object.fromEntries(marks.started),
    }),
  );
}

export type MarkAction =
  | { type: "pin" | "unpin" | "mute" | "unmute" | "unarchive"; id: string }
  | { type: "archive"; id: string; lastId: string }
  | { type: "start"; id: string; name?: string };

export function applyMark(marks: ConversationMarks, action: MarkAction): ConversationMarks {
  const set = (s: ReadonlySet<string>, add: boolean) => {
    const next = new Set(s);
    if (add) next.add(action.id);
    else next.delete(action.id);
    return next;
  };
  switch (action.type) {
    case "pin":
    case "unpin":
      return { ...marks, pinned: set(marks.pinned, action.type === "pin") };
    case "mute":
    case "unmute":
      return { ...marks, muted: set(marks.muted, action.type === "mute") };
    case "archive": {
      const archived = new Map(marks.archived).set(action.id, action.lastId);
      // An archived conversation is out of the way: it is not pinned as well.
      return { ...marks, archived, pinned: set(marks.pinned, false) };
    }
    case "unarchive": {
      const archived = new Map(marks.archived);
      archived.delete(action.id);
      return { ...marks, archived };
    }
    case "start": {
      const started = new Map(marks.started);
      // A name the peer gave before is kept when a later link gives none.
      started.set(action.id, action.name ?? marks.started.get(action.id) ?? "");
      return { ...marks, started };
    }
  }
}

export interface ConversationEntry {
  id: string;
  kind: "direct" | "group";
  name: string;
  /** The newest message as one line, or null when there is none yet. */
  preview: string | null;
  /** When the newest message was written (ms), never later than now; null without messages. */
  lastAt: number | null;
  /** The newest message's id ("" for none). */
  lastId: string;
  unread: number;
  pinned: boolean;
  muted: boolean;
  archived: boolean;
  /** Direct conversations: the peer's presence and link. */
  presence?: PeerPresence;
  linkOpen?: boolean;
  /** Direct conversations: messages held until the peer is online with a verified key. */
  waiting?: number;
  /** Groups: how many members. */
  members?: number;
}

export interface PeerEntry {
  peerId: string;
  name: string;
  presence: PeerPresence;
  linkOpen: boolean;
  version?: string;
  unverifiable?: boolean;
  unread: number;
  /** "none": no contact record (offer a request); "requested": ours is pending; absent: nothing to show. */
  contact?: "none" | "requested";
}

export type SidebarRow =
  | { kind: "heading"; key: string; label: string }
  | { kind: "conversation"; key: string; entry: ConversationEntry }
  | { kind: "contact"; key: string; peer: PeerEntry }
  | { kind: "peer"; key: string; peer: PeerEntry }
  | { kind: "archived"; key: string; count: number; open: boolean }
  | { kind: "empty"; key: string; text: string };

/**
 * Whether an entry was archived and has stayed so: a message newer than the
 * archiving brings a conversation back, unless it is muted.
 */
export function isArchived(marks: ConversationMarks, id: string, lastId: string, muted: boolean): boolean {
  const at = marks.archived.get(id);
  if (at === undefined) return false;
  return muted || lastId <= at;
}

/** Pinned first, then the most recent activity, then by name (conversations without messages last). */
export function byActivity(a: ConversationEntry, b: ConversationEntry): number {
  if (a.pinned !== b.pinned) return a.pinned ? -1 : 1;
  const at = a.lastAt ?? -Infinity;
  const bt = b.lastAt ?? -Infinity;
  if (at !== bt) return bt - at;
  if (a.lastId !== b.lastId) return a.lastId < b.lastId ? 1 : -1;
  return a.name.localeCompare(b.name);
}

const HEX_QUERY = /^[0-9a-f]{2,64}$/;

/**
 * A search matcher: the name, case- and accent-insensitively, or, for a
 * query of hex digits, any part of the id.
 */
export function matcher(query: string): (name: string, id: string) => boolean {
  const q = fold(query.trim());
  if (q === "") return () => true;
  const byId = HEX_QUERY.test(q);
  return (name, id) => fold(name).includes(q) || (byId && id.toLowerCase().includes(q));
}

function fold(text: string): string {
  return text.normalize("NFD").replace(/\p{M}/gu, "").toLowerCase();
}

export interface RowsInput {
  conversations: readonly ConversationEntry[];
  /** Accepted contacts. */
  contacts: readonly PeerEntry[];
  /** Every other peer the relay lists as online, in the order to show them. */
  online: readonly PeerEntry[];
  query: string;
  archivedOpen: boolean;
}

/**
 * The sidebar's rows, top to bottom: the conversations (direct and group)
 * by activity, the archived ones behind a row of their own, the contacts
 * without a conversation, then every other peer online. With a query, each
 * section keeps what matches, and archived conversations are among the
 * matches.
 */
export function sidebarRows(input: RowsInput): SidebarRow[] {
  const match = matcher(input.query);
  const searching = input.query.trim() !== "";
  const rows: SidebarRow[] = [];
  const listed = new Set<string>();
  const found = input.conversations.filter((c) => match(c.name, c.id));
  const active = found.filter((c) => searching || !c.archived).sort(byActivity);
  const archived = searching ? [] : found.filter((c) => c.archived).sort(byActivity);
  for (const c of input.conversations) listed.add(c.id);
  if (active.length > 0 || archived.length > 0) {
    rows.push({ kind: "heading", key: "h:conversations", label: "Conversations" });
    for (const entry of active) rows.push({ kind: "conversation", key: `c:${entry.id}`, entry });
    if (archived.length > 0) {
      rows.push({ kind: "archived", key: "archived", count: archived.length, open: input.archivedOpen });
      if (input.archivedOpen) {
        for (const entry of archived) rows.push({ kind: "conversation", key: `c:${entry.id}`, entry });
      }
    }
  }
  const contacts = input.contacts.filter((c) => !listed.has(c.peerId) && match(c.name, c.peerId));
  for (const c of input.contacts) listed.add(c.peerId);
  if (contacts.length > 0) {
    rows.push({ kind: "heading", key: "h:contacts", label: "Contacts" });
    for (const peer of contacts) rows.push({ kind: "contact", key: `k:${peer.peerId}`, peer });
  }
  let others = 0;
  for (const peer of input.online) {
    if (listed.has(peer.peerId) || !match(peer.name, peer.peerId)) continue;
    if (others++ === 0) rows.push({ kind: "heading", key: "h:online", label: "Online on the relay" });
    rows.push({ kind: "peer", key: `p:${peer.peerId}`, peer });
  }
  if (searching && rows.length === 0) {
    rows.push({ kind: "empty", key: "empty", text: `No one found for “${input.query.trim()}”` });
  }
  return rows;
}

/** The unread messages the window title counts: muted conversations keep theirs to themselves. */
export function audibleUnread(counts: ReadonlyMap<string, number>, muted: ReadonlySet<string>): number {
  let total = 0;
  for (const [id, n] of counts) if (!muted.has(id)) total += n;
  return total;
}

/**
 * The one number of peers the screens show: every peer online on the
 * relays the client knows of (the relay's list and the federation's map
 * together), oneself not counted.
 */
export function onlinePeerCount(
  listed: readonly { peerId: string }[],
  mapped: readonly { peerId: string }[],
  ownId: string,
): number {
  const ids = new Set<string>();
  for (const p of listed) ids.add(p.peerId);
  for (const p of mapped) ids.add(p.peerId);
  ids.delete(ownId);
  return ids.size;
}

/** A message's text as one short line for the list. */
export function previewLine(text: string, limit = 120): string {
  const line = text.replace(/\s+/g, " ").trim();
  return [...line].length > limit ? `${[...line].slice(0, limit - 1).join("")}…` : line;
}
