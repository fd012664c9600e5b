import { isTextWithin } from "../core/utf8";
/** Version written into every envelope this client sends. */
export const PROTOCOL_VERSION = 1;

/** One frame on a peer link's data channel. */
export interface PeerMessage {
  type: string;
  v?: number | null;
  [field: string]: unknown;
}

/** Largest frame accepted, both in UTF-16 code units and in UTF-8 bytes. */
export const MAX_FRAME_SIZE = 524_288;
export const MAX_RECEIPT_IDS = 1000;
export const MAX_SYNC_KNOWN_IDS = 5000;
export const MAX_SYNC_RESPONSE_MESSAGES = 2000;
/** Pinned keys in one frame between devices of an identity (about 100 KiB of JSON). */
export const MAX_KNOWN_KEYS_PER_FRAME = 500;
export const MAX_GROUP_MEMBERS = 256;
export const MAX_CONTACT_DISPLAY_NAME = 50;
export const MAX_BODY_LENGTH = 5000;
export const MAX_EMOJI_LENGTH = 32;
/** Longest name a peer sets (a sender's or a group's), in UTF-8 bytes. */
export const MAX_NAME_BYTES = 256;
/** Longest file or folder name in an offer, in UTF-8 bytes (what the file systems hold). */
export const MAX_FILE_NAME_BYTES = 255;
/** Most files one folder offer lists (what a sender offers at most). */
export const MAX_DIR_OFFER_FILES = 2000;

/** A group message's body ends in a dot and its author's signature (128 hex digits). */
export const GROUP_SIGNATURE_SUFFIX_LENGTH = 1 + 128;

/**
 * Bound on an encrypted body, derived from the plain-text limit so that every
 * text the composer accepts also passes once encrypted: hex of a 12-byte
 * nonce, the ciphertext of up to 3 UTF-8 bytes per UTF-16 unit, and the
 * 16-byte tag, then a group message's signature.
 */
export const MAX_ENCRYPTED_BODY_LENGTH = 2 * (12 + 3 * MAX_BODY_LENGTH + 16) + GROUP_SIGNATURE_SUFFIX_LENGTH;

/** A body within its limit: 5000 characters plain, or the encrypted bound when `encrypted` is true. */
export function isWithinBodyLimit(body: unknown, encrypted: unknown): body is string {
  if (typeof body !== "string") return false;
  return body.length <= (encrypted === true ? MAX_ENCRYPTED_BODY_LENGTH : MAX_BODY_LENGTH);
}

/** The JSON text of a shallow copy of `message` with `v` set to 1. */
export function wire(message: { type: string; [field: string]: unknown }): string {
  return JSON.stringify({ ...message, v: PROTOCOL_VERSION });
}

/** True when `text` fits the frame limit, in UTF-16 units and in UTF-8 bytes. */
export function isWithinFrameLimit(text: string): boolean {
  return isTextWithin(text, MAX_FRAME_SIZE);
}
