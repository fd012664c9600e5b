/** The keys the main screen answers to, as the shortcuts dialog lists them. */
export const SHORTCUTS: readonly { keys: string; what: string }[] = [
  { keys: "Ctrl+K", what: "Find a peer, contact or group" },
  { keys: "Alt+↑ / Alt+↓", what: "Previous / next conversation" },
  { keys: "Ctrl+F", what: "Search the open conversation" },
  { keys: "Ctrl+,", what: "Open or close settings" },
  { keys: "Ctrl+/", what: "Show these shortcuts" },
  { keys: "Enter / Shift+Enter", what: "Send / new line" },
  { keys: "↑ in an empty composer", what: "Edit your last message" },
  { keys: "Escape", what: "Cancel the reply or edit; close search" },
  { keys: "Tab / Shift+Tab", what: "The message list is one stop" },
  { keys: "↑ / ↓, Home / End", what: "Between messages" },
  { keys: "→ or Enter, ← / →, Escape", what: "Into a message's actions, between them, back out" },
];

export type ShortcutKey = { key: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean };

export type Shortcut = "previous" | "next" | "settings" | "help";

/** Which main-screen shortcut a key press is, if any (Cmd stands for Ctrl on a Mac). */
export function shortcutOf(e: ShortcutKey): Shortcut | null {
  const ctrl = e.ctrlKey || e.metaKey;
  if (e.altKey && !ctrl && !e.shiftKey) {
    if (e.key === "ArrowUp") return "previous";
    if (e.key === "ArrowDown") return "next";
    return null;
  }
  if (ctrl && !e.altKey) {
    if (e.key === ",") return "settings";
    if (e.key === "/" || e.key === "?") return "help";
  }
  return null;
}

/**
 * The conversation `by` steps from `current` in `order` (each id once, the
 * order the sidebar lists them), wrapping around; the first (or last) when
 * none is open.
 */
export function stepConversation(order: readonly string[], current: string | null, by: 1 | -1): string | null {
  const ids = [...new Set(order)];
  if (ids.length === 0) return null;
  const at = current === null ? -1 : ids.indexOf(current);
  if (at < 0) return by === 1 ? (ids[0] ?? null) : (ids[ids.length - 1] ?? null);
  return ids[(at + by + ids.length) % ids.length] ?? null;
}
