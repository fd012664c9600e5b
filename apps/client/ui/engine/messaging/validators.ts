import { MAX_BODY_LENGTH, MAX_ENCRYPTED_BODY_LENGTH } from "./envelope";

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
    isString((x as ChatMessageFields).senderName) &&
    isWithinBodyLimit((x as ChatMessageFields).body, (x as ChatMessageFields).encrypted) &&
    typeof (x as ChatMessageFields).timestamp === "number"
  );
}
