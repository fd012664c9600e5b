export interface SwitcherEntry {
  id: string;
  name: string;
  /** What kind of conversation: shown beside the name. */
  kind: "peer" | "contact" | "group" | "recent";
}

/**
 * Entries whose name contains the query (case-insensitive), names starting
 * with it first, each group in its given order; an empty query keeps all.
 * Each id once.
 */
export function switcherMatches(entries: readonly SwitcherEntry[], query: string): SwitcherEntry[] {
  const seen = new Set<string>();
  const unique = entries.filter((e) => !seen.has(e.id) && seen.add(e.id));
  const q = query.trim().toLowerCase();
  if (q === "") return unique;
  const starts: SwitcherEntry[] = [];
  const contains: SwitcherEntry[] = [];
  for (const e of unique) {
    const name = e.name.toLowerCase();
    if (name.startsWith(q)) starts.push(e);
    else if (name.includes(q)) contains.push(e);
  }
  return [...starts, ...contains];
}

/** Ctrl+K (Cmd+K on a Mac) opens the switcher. */
export function isSwitcherKey(e: {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}): boolean {
  return e.key.toLowerCase() === "k" && (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey;
}
