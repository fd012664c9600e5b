import { useEffect, useRef, useState, type RefObject } from "react";
import { MessageType, type ChatMessage } from "../../engine/messaging/conversation-cache";
import { clip } from "./delivery";

/** Longest text an announcement reads out of a message. */
const SPOKEN_LIMIT = 200;

/**
 * Which messages are new since the conversation was opened and ready to be
 * announced: someone else's, and only once their text is known, so a reader
 * hears the message and not "decrypting…".
 */
export class Arrivals {
  private key: string | null = null;
  private readonly seen = new Set<string>();
  private waiting: ChatMessage[] = [];

  /** The messages to announce now, oldest first; none for the messages there when `key` opened. */
  take(
    key: string,
    list: readonly ChatMessage[],
    isOwn: (m: ChatMessage) => boolean,
    bodyOf: (m: ChatMessage) => string | undefined,
  ): { m: ChatMessage; body: string }[] {
    if (this.key !== key) {
      this.key = key;
      this.seen.clear();
      this.waiting = [];
      for (const m of list) this.seen.add(m.id);
      return [];
    }
    for (const m of list) {
      if (this.seen.has(m.id)) continue;
      this.seen.add(m.id);
      if (!isOwn(m)) this.waiting.push(m);
    }
    const present = new Set(list.map((m) => m.id));
    const ready: { m: ChatMessage; body: string }[] = [];
    const still: ChatMessage[] = [];
    for (const m of this.waiting) {
      if (!present.has(m.id)) continue;
      const body = bodyOf(m);
      if (body === undefined) still.push(m);
      else ready.push({ m, body });
    }
    this.waiting = still;
    return ready;
  }
}

/** What the polite live region says about the newly arrived messages. */
export function announcementOf(ready: readonly { m: ChatMessage; body: string }[], nameOf: (m: ChatMessage) => string) {
  return ready
    .map(({ m, body }) =>
      m.messageType === MessageType.FileOffer
        ? `${nameOf(m)} offers a file`
        : `${nameOf(m)}: ${clip(body, SPOKEN_LIMIT)}`,
    )
    .join("\n");
}

/** The live region's text for a conversation's arrivals (see `Arrivals`). */
export function useArrivalAnnouncement(
  key: string,
  list: readonly ChatMessage[],
  decVersion: number,
  isOwn: (m: ChatMessage) => boolean,
  bodyOf: (m: ChatMessage) => string | undefined,
  nameOf: (m: ChatMessage) => string,
): string {
  const arrivals = useRef(new Arrivals());
  const [text, setText] = useState("");
  useEffect(() => {
    const ready = arrivals.current.take(key, list, isOwn, bodyOf);
    if (ready.length > 0) setText(announcementOf(ready, nameOf));
    // eslint-disable-next-line react-hooks/exhaustive-deps -- decVersion: bodies decrypted since; the callbacks are read as of now
  }, [key, list, decVersion]);
  return text;
}

/** Puts the focus in the composer whenever another conversation opens. */
export function useComposerFocusOnOpen(key: string, composer: RefObject<{ focus(): void } | null>): void {
  useEffect(() => {
    composer.current?.focus();
  }, [key, composer]);
}

/** Ctrl+F (Cmd+F) opens the conversation's search, or moves to it when open. */
export function isSearchKey(e: {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}) {
  return e.key.toLowerCase() === "f" && (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey;
}
