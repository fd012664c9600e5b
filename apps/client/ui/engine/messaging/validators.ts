import { isChatMessage } from "./chat-frames";

export { isTextWithin } from "../core/utf8";
export { isWithinBodyLimit } from "./envelope";

export function isHex64(x: unknown): x is string {
  return typeof x === "string" && /^[0-9a-fA-F]{64}$/.test(x);
}

export function isNonEmptyString(x: unknown): x is string {
  return typeof x === "string" && x.length > 0;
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

/** A message as a peer sends it: the fields of a "chat" frame's `message`. */
export function isValidChatMessage(x: unknown): x is ChatMessageFields {
  return isChatMessage(x);
}
