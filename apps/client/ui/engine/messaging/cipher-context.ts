import type { ChatMessage } from "./chat-message";

/**
 * What every ciphertext is bound to. The core seals each one with associated
 * data naming its scheme, kind, sender, recipient (peer or group) and id, under
 * a key of one direction and one purpose, so a ciphertext opens only in the
 * place it was written for: replayed under another id, reflected to its
 * writer, sent as the new body of another message's edit or moved from a key
 * wrap into a message, it fails. The calls below are the one place the engine
 * builds those contexts.
 */

/** Every ciphertext this version writes starts with it (format 1); format 0 was bare hex. */
export const CIPHERTEXT_PREFIX = "v1:";

export const CipherKind = {
  /** A direct message's body, first written or edited: bound to the message's id. */
  Message: "message",
  /** A group key wrapped for one member: bound to the group and the key's generation. */
  GroupKey: "group-key",
  /** A group message's body, first written or edited. */
  GroupMessage: "group-message",
} as const;

/**
 * Whether a ciphertext from a peer is of the current format. Format 0 carries
 * no context, so it is read from the local store (rows of earlier versions)
 * and never taken from the network: a peer that does not write format 1
 * cannot be linked anyway.
 */
export function isCurrentCiphertext(body: unknown): body is string {
  return typeof body === "string" && body.startsWith(CIPHERTEXT_PREFIX);
}

/** The id a group key wrap is bound to: the group and the key's generation. */
export function groupKeyWrapId(groupId: string, generation: unknown): string {
  return `${groupId}:${String(generation)}`;
}

/** `encrypt_for_peer` arguments for a direct message's body (new or edited). */
export function directEncryptArgs(remoteKey: string, peerId: string, messageId: string, plaintext: string) {
  return {
    remoteX25519PublicHex: remoteKey,
    remotePeerId: peerId,
    plaintext,
    messageId,
    kind: CipherKind.Message,
  };
}

/**
 * `decrypt_from_peer` arguments for a direct message, written by either side:
 * the direction follows from its sender. `fromStore` lets a row of format 0
 * (stored by an earlier version) be read.
 */
export function directDecryptArgs(message: ChatMessage, localPeerId: string, remoteKey: string, fromStore = true) {
  const other = message.senderPeerId === localPeerId ? message.recipientPeerId : message.senderPeerId;
  return {
    remoteX25519PublicHex: remoteKey,
    remotePeerId: other,
    ciphertextHex: message.body,
    senderPeerId: message.senderPeerId,
    messageId: message.id,
    kind: CipherKind.Message,
    fromStore,
  };
}

/** `encrypt_group_message` arguments for a group message's body (new or edited). */
export function groupEncryptArgs(
  keyHex: string,
  groupId: string,
  senderPeerId: string,
  messageId: string,
  plaintext: string,
) {
  return { keyHex, plaintext, groupId, senderPeerId, messageId, kind: CipherKind.GroupMessage };
}

/** `decrypt_group_message` arguments for a group message under one of the group's keys. */
export function groupDecryptArgs(keyHex: string, message: ChatMessage, fromStore = true) {
  return {
    keyHex,
    ciphertextHex: message.body,
    groupId: message.recipientPeerId,
    senderPeerId: message.senderPeerId,
    messageId: message.id,
    kind: CipherKind.GroupMessage,
    fromStore,
  };
}

/** The binding of a group key stored at rest: the group it is the key of. */
export function atRestGroupKey(groupId: string) {
  return { kind: CipherKind.GroupKey, recordId: groupId };
}
