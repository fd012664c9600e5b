/**
 * Texts written to a peer or group whose key is not known yet, as the store
 * keeps them (pending_put / pending_list / pending_take): sealed there with
 * this device's at-rest key, so a restart before the key arrives loses none.
 */
export interface WaitingText {
  id: string;
  target: string;
  text: string;
  replyTo?: string;
}

/** The stored body of a waiting text. */
export function waitingBody(text: string, replyTo?: string): string {
  return JSON.stringify({ text, replyTo });
}

/** One row of pending_list, or null for a row this version cannot read. */
export function parseWaiting(row: unknown): WaitingText | null {
  if (typeof row !== "object" || row === null) return null;
  const { id, target, text } = row as Record<string, unknown>;
  if (typeof id !== "string" || typeof target !== "string" || typeof text !== "string") return null;
  try {
    const body = JSON.parse(text) as { text?: unknown; replyTo?: unknown };
    if (typeof body.text !== "string" || body.text.length === 0) return null;
    return { id, target, text: body.text, replyTo: typeof body.replyTo === "string" ? body.replyTo : undefined };
  } catch {
    return null;
  }
}
