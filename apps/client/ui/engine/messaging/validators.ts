import { utf8Length } from "../core/utf8";
import { MAX_BODY_LENGTH, MAX_ENCRYPTED_BODY_LENGTH, MAX_NAME_BYTES } from "./envelope";

export function isHex64(x: unknown): x is string {
  return typeof x === "string" && /^[0-9a-fA-F]{64}$/.test(x);
}

export function isNonEmptyString(x: unknown): x is string {
  return typeof x === "string" && x.length > 0;
}

/** A text of `min` to `maxBytes` UTF-8 bytes. */
export function isTextWithin(x: unknown, maxBytes: number, min = 0): x is string {
  // A UTF-16 unit takes one to three bytes: the byte count is needed only in between.
  if (typeof x !== "string" || x.length < min || x.length > maxBytes) return false;
  return x.length * 3 <= maxBytes || utf8Length(x) <= maxBytes;
}

export function isString(x: unknown): x is string {
  return typeof x === "string";
}

export function isFiniteNumber(x: unknown): x is number {
  return typeof x === "number" && Number.isFinite(x);
}

export function isInteger(x: unknown): x is number {
  return typeof x === "number" && Number.isInteger(x);
}

/**
 * The latest message time accepted (the last millisecond of the year 9999).
 * A peer sets a message's time; one past what a `Date` can hold (9e15 passes
 * `Number.isInteger`) made every screen that formats it throw.
 */
export const MAX_MESSAGE_TIME_MS = 253_402_300_799_999;

/** A message time in milliseconds: a whole number from the epoch to `MAX_MESSAGE_TIME_MS`. */
export function isMessageTime(x: unknown): x is number {
  return typeof x === "number" && Number.isInteger(x) && x >= 0 && x <= MAX_MESSAGE_TIME_MS;
}

/** The nearest message time to `x`; 0 for anything that is not a number. */
export function clampMessageTime(x: unknown): number {
  if (typeof x !== "number" || Number.isNaN(x)) return 0;
  return Math.min(Math.max(Math.trunc(x), 0), MAX_MESSAGE_TIME_MS);
}

export function isStringList(x: unknown, max = 1000): x is string[] {
  return Array.isArray(x) && x.length <= max && x.every((e) => typeof e === "string");
}

export function isRecord(x: unknown): x is Record<string, unknown> {
  return typeof x === "object" && x !== null && !Array.isArray(x);
}

/** A body within its limit: 5000 characters plain, or the encrypted bound when `encrypted` is true. */
export function isWithinBodyLimit(body: unknown, encrypted: unknown): body is string {
  if (typeof body !== "string") return false;
  return body.length <= (encrypted === true ? MAX_ENCRYPTED_BODY_LENGTH : MAX_BODY_LENGTH);
}

export interface ChatMessageFields {
  id: string;
  senderPeerId: string;
  senderName: string;
  recipientPeerId: string;
  body: string;
  timestamp: number;
  encrypted?: unknown;
  messageType?: unknown;
  replyTo?: unknown;
  [field: string]: unknown;
}

export function isValidChatMessage(x: unknown): x is ChatMessageFields {
  return (
    typeof x === "object" &&
    x !== null &&
    isNonEmptyString((x as ChatMessageFields).id) &&
    isNonEmptyString((x as ChatMessageFields).senderPeerId) &&
    isNonEmptyString((x as ChatMessageFields).recipientPeerId) &&
    isTextWithin((x as ChatMessageFields).senderName, MAX_NAME_BYTES) &&
    isWithinBodyLimit((x as ChatMessageFields).body, (x as ChatMessageFields).encrypted) &&
    typeof (x as ChatMessageFields).timestamp === "number"
  );
}
