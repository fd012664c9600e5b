import type { TimerHandle, Timers } from "../../engine/core/timers";
import { MAX_BODY_LENGTH } from "../../engine/messaging/envelope";
import { plural } from "../plural";

/**
 * Longest message the composer sends: what a chat frame carries (counted in
 * UTF-16 units, as the frame's check counts them). Longer text stays in the
 * box, whole, with the count of what is too many; it is never cut.
 */
export const MAX_MESSAGE_LENGTH = MAX_BODY_LENGTH;
/** The count of characters left appears once this few remain. */
export const COUNTER_FROM_LEFT = 500;
/** After this long without a keystroke the peer is told typing stopped. */
export const TYPING_PAUSE_MS = 2000;
export const COMPOSER_MAX_HEIGHT = 150;

/** The text to send, or null when there is nothing to send or it is too long. */
export function sendableText(text: string): string | null {
  const trimmed = text.trim();
  if (trimmed === "" || trimmed.length > MAX_MESSAGE_LENGTH) return null;
  return trimmed;
}

/**
 * The counter under the composer for `text`, or null while the limit is far
 * away. It counts the text as it would be sent (trimmed).
 */
export function lengthCounter(text: string): { over: boolean; text: string } | null {
  const left = MAX_MESSAGE_LENGTH - text.trim().length;
  if (left > COUNTER_FROM_LEFT) return null;
  if (left >= 0) return { over: false, text: `${plural(left, "character")} left` };
  return { over: true, text: `${plural(-left, "character")} too many: a message holds at most ${MAX_MESSAGE_LENGTH}` };
}

export type ComposerKeyAction = "send" | "edit-last" | "cancel" | null;

/**
 * What a key in the composer does. Enter sends (Shift+Enter breaks the line,
 * and a key that ends an input-method composition is left to it); Up in an
 * empty box edits one's last message; Escape cancels a reply or an edit.
 */
export function composerKeyAction(
  key: {
    key: string;
    shiftKey: boolean;
    isComposing?: boolean;
    altKey?: boolean;
    ctrlKey?: boolean;
    metaKey?: boolean;
  },
  text: string,
): ComposerKeyAction {
  if (key.isComposing) return null;
  if (key.key === "Enter" && !key.shiftKey) return "send";
  if (key.key === "ArrowUp" && text === "" && !key.shiftKey && !key.altKey && !key.ctrlKey && !key.metaKey) {
    return "edit-last";
  }
  if (key.key === "Escape") return "cancel";
  return null;
}

/**
 * Tells the peer when the user types: every change leaving text says
 * "typing" and restarts the pause timer, whose end says "stopped"; blank text
 * or a sent message says "stopped" at once.
 */
export class TypingNotifier {
  private timer: TimerHandle | null = null;

  constructor(
    private readonly send: (isTyping: boolean) => void,
    private readonly timers: Timers,
  ) {}

  changed(text: string): void {
    if (text.trim() === "") {
      this.stop();
      return;
    }
    this.send(true);
    this.clearTimer();
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      this.send(false);
    }, TYPING_PAUSE_MS);
  }

  stop(): void {
    this.clearTimer();
    this.send(false);
  }

  /** Ends the timer without telling the peer (the view is going). */
  dispose(): void {
    this.clearTimer();
  }

  private clearTimer(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }
}

/** Composer drafts by conversation, kept while the program runs. */
export class DraftStore {
  private readonly drafts = new Map<string, string>();

  get(conversation: string): string {
    return this.drafts.get(conversation) ?? "";
  }

  set(conversation: string, text: string): void {
    if (text === "") this.drafts.delete(conversation);
    else this.drafts.set(conversation, text);
  }
}
