// What calls leave in their conversation's timeline: "Missed audio call",
// "Video call, 2:05". Kept in the preferences of the data directory beside
// the trust timeline: a call takes place on this device's own link, so its
// entry belongs to this device and must not travel with the messages that
// replication and history sync carry to other devices and peers.
import { ChangeNotifier } from "../change-notifier";
import { newUlid, type RandomBytes } from "../core/random";
import type { PreferenceStore } from "../core/preferences";

export const CALL_LOG_PREF = "tarnwick:call-log";
/** Entries kept per conversation; the oldest go first. */
export const MAX_CALL_ENTRIES = 100;
/** Conversations with entries kept; those with the oldest last entry go first. */
export const MAX_CALL_CONVERSATIONS = 200;
/**
 * Entries a peer can cause without the user's answer (calls that rang
 * unanswered, or were refused while another call went on) per peer and
 * window: a peer that calls and hangs up in a loop fills no timeline.
 */
export const PEER_ENTRIES_PER_WINDOW = 5;
export const PEER_ENTRY_WINDOW_MS = 60_000;

export type CallOutcome = "missed" | "declined" | "completed";

export interface CallEntry {
  /** A ULID of the entry's time, so it sorts among the messages. */
  id: string;
  conversation: string;
  outcome: CallOutcome;
  mediaType: "audio" | "video";
  direction: "outgoing" | "incoming";
  at: number;
  /** How long the call was active (completed calls). */
  durationMs?: number;
}

/** "Missed audio call", "Declined video call", "Audio call, 2:05". */
export function callEntryText(e: Pick<CallEntry, "outcome" | "mediaType" | "durationMs">): string {
  const kind = e.mediaType === "video" ? "video" : "audio";
  if (e.outcome === "missed") return `Missed ${kind} call`;
  if (e.outcome === "declined") return `Declined ${kind} call`;
  const seconds = Math.max(0, Math.floor((e.durationMs ?? 0) / 1000));
  const length = `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
  return `${kind === "video" ? "Video" : "Audio"} call, ${length}`;
}

const isRecord = (x: unknown): x is Record<string, unknown> => typeof x === "object" && x !== null && !Array.isArray(x);

function parseEntry(conversation: string, x: unknown): CallEntry | null {
  if (!isRecord(x) || typeof x.id !== "string" || typeof x.at !== "number") return null;
  const outcome = x.outcome === "missed" || x.outcome === "declined" || x.outcome === "completed" ? x.outcome : null;
  if (!outcome) return null;
  return {
    id: x.id,
    conversation,
    outcome,
    mediaType: x.mediaType === "video" ? "video" : "audio",
    direction: x.direction === "incoming" ? "incoming" : "outgoing",
    at: x.at,
    ...(typeof x.durationMs === "number" ? { durationMs: x.durationMs } : {}),
  };
}

export class CallLog {
  readonly changes = new ChangeNotifier();
  private entries = new Map<string, CallEntry[]>();
  /** Peer → times of the entries it caused in the current window. */
  private caused = new Map<string, number[]>();

  constructor(
    private readonly prefs: PreferenceStore,
    private readonly now: () => number,
    private readonly randomBytes: RandomBytes,
  ) {
    this.load();
  }

  /** The entries of a conversation, oldest first. */
  entriesOf(conversation: string): readonly CallEntry[] {
    return this.entries.get(conversation) ?? NO_ENTRIES;
  }

  /**
   * Adds an entry. `byPeer` marks one the peer caused on its own; beyond
   * `PEER_ENTRIES_PER_WINDOW` of those per window it is dropped (false).
   */
  add(entry: Omit<CallEntry, "id" | "at">, byPeer: boolean): boolean {
    const at = this.now();
    if (byPeer) {
      const recent = (this.caused.get(entry.conversation) ?? []).filter((t) => at - t < PEER_ENTRY_WINDOW_MS);
      if (recent.length >= PEER_ENTRIES_PER_WINDOW) {
        this.caused.set(entry.conversation, recent);
        return false;
      }
      this.caused.set(entry.conversation, [...recent, at]);
    }
    const full: CallEntry = { ...entry, id: newUlid(at, this.randomBytes), at };
    const list = [...this.entriesOf(entry.conversation), full].slice(-MAX_CALL_ENTRIES);
    this.entries.delete(entry.conversation);
    this.entries.set(entry.conversation, list);
    // Map order is the order of last entries: the first ones are the stalest.
    while (this.entries.size > MAX_CALL_CONVERSATIONS) {
      const stalest = this.entries.keys().next().value;
      if (stalest === undefined) break;
      this.entries.delete(stalest);
    }
    this.save();
    this.changes.notify();
    return true;
  }

  private load(): void {
    const raw = this.prefs.get(CALL_LOG_PREF);
    if (raw === null) return;
    let parsed: unknown;
    try {
      parsed = JSON.parse(raw);
    } catch {
      return;
    }
    if (!isRecord(parsed)) return;
    const loaded: Array<[string, CallEntry[]]> = [];
    for (const [conversation, list] of Object.entries(parsed)) {
      if (!Array.isArray(list)) continue;
      const entries = list
        .map((x) => parseEntry(conversation, x))
        .filter((e): e is CallEntry => e !== null)
        .slice(-MAX_CALL_ENTRIES);
      if (entries.length > 0) loaded.push([conversation, entries]);
    }
    loaded.sort((a, b) => (a[1].at(-1)?.at ?? 0) - (b[1].at(-1)?.at ?? 0));
    this.entries = new Map(loaded.slice(-MAX_CALL_CONVERSATIONS));
  }

  private save(): void {
    const out: Record<string, Array<Omit<CallEntry, "conversation">>> = {};
    for (const [conversation, list] of this.entries)
      out[conversation] = list.map(({ conversation: _c, ...rest }) => rest);
    this.prefs.set(CALL_LOG_PREF, JSON.stringify(out));
  }
}

const NO_ENTRIES: readonly CallEntry[] = [];
