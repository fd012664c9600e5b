// The mailbox commands: the owner's rotating mailbox keys, its mailbox id and
// owner key, the deposit tokens it hands its peers, the peers' mailbox infos,
// the queue of frames waiting for a deposit, and sealing and opening.
//
// Every secret here (mailbox private keys, the owner key, queued frames) is
// kept sealed under the identity's at-rest key, bound to its row; none ever
// crosses the bridge. The commands that need both the identity and the store
// copy what they need from the identity first and never hold both locks.
#pragma once

#include "lib/commands.h"

namespace tarnwick::mailbox::commands {

using bridge::Args;
using bridge::Context;

// {} -> list of MailboxKey {owner, keyId, publicKey, validFrom, validUntil,
// signature}: the keys senders may seal to from now on, after deleting the
// private keys no envelope can still need and making the keys that are due.
Result<Json> mailbox_keys(const Args& args, Context& ctx);

// {} -> {relay, mailboxId, ownerKey}: this identity's mailbox, made on first
// use (random id and owner key; relay "" until one is set). A mailbox another
// identity made on this store (before a rotation or a new set-up) is
// forgotten with its keys, tokens and queue, and a new one made.
Result<Json> mailbox_owner(const Args& args, Context& ctx);

// {relay} -> {relay, mailboxId, ownerKey, previous: {relay, mailboxId}}: the
// mailbox moves to `relay` under a new id (so the two places cannot be tied
// together by it); `previous` is where it was, to empty and delete.
Result<Json> mailbox_set_relay(const Args& args, Context& ctx);

// {op, mailboxId, nonce, args} -> signature hex by the owner key over the
// relay's owner text. Only this identity's mailboxes (the current one and
// the one it moved from) and the relay's owner operations.
Result<Json> mailbox_sign_owner(const Args& args, Context& ctx);

// {peerId} -> token hex: the deposit token of that peer (made on first use).
Result<Json> mailbox_peer_token(const Args& args, Context& ctx);
// {} -> list of {peerId, token}.
Result<Json> mailbox_tokens(const Args& args, Context& ctx);
// {peerId} -> the withdrawn token, or null when there was none.
Result<Json> mailbox_withdraw_token(const Args& args, Context& ctx);

// {messageHex} -> signature hex over kInfoLabel || decoded text.
Result<Json> mailbox_sign_info(const Args& args, Context& ctx);
// {peerId, info, signature} -> null: keeps a peer's mailbox info once its
// signature by `peerId` holds. Errors: "mailbox info signature invalid".
Result<Json> mailbox_save_peer(const Args& args, Context& ctx);
// {} -> list of {peerId, info, signature, updatedAt}.
Result<Json> mailbox_get_peers(const Args& args, Context& ctx);

// {id, peerId, frame} -> null: queues a frame for the peer's mailbox
// (again with the same id: unchanged).
Result<Json> mailbox_outbox_add(const Args& args, Context& ctx);
// {} -> list of {id, peerId, frame, createdAt, attempts, lastError}, in order.
Result<Json> mailbox_outbox_list(const Args& args, Context& ctx);
// {id, error} -> null: one more failed attempt.
Result<Json> mailbox_outbox_failed(const Args& args, Context& ctx);
// {ids} (at most 1000) -> null.
Result<Json> mailbox_outbox_remove(const Args& args, Context& ctx);

// Texts written to a peer or group whose key is not known yet, sealed at
// rest until they can be encrypted for it. {id, target, text} -> null (again
// with the same id: unchanged). Refused past 100 texts or 1 MiB per target.
Result<Json> pending_put(const Args& args, Context& ctx);
// {} -> list of {id, target, text}, in the order put.
Result<Json> pending_list(const Args& args, Context& ctx);
// {ids} (at most 1000) -> null: the texts went out (or were given up).
Result<Json> pending_take(const Args& args, Context& ctx);

// {recipientPeerId, keys: list of MailboxKey, frame} -> {envelope (base64),
// envelopeId, keyId}: sealed to the recipient's key valid now, signed by the
// identity. Errors: "no valid mailbox key" (none signed by the recipient and
// valid now), and those of sealing.
Result<Json> mailbox_seal(const Args& args, Context& ctx);

// {envelope (base64)} -> {senderPeerId, frame, sentAt, envelopeId}. Refused:
// "invalid envelope base64", "unknown mailbox key" (never ours, or deleted),
// "mailbox key expired", "envelope does not open", "malformed envelope",
// "envelope for another recipient", "envelope signature invalid", "envelope
// already opened" (the same envelope a second time).
Result<Json> mailbox_open(const Args& args, Context& ctx);

// {envelopeId, keyId} -> null: the envelope was handled; opening it again is
// refused for as long as its key could open it.
Result<Json> mailbox_mark_opened(const Args& args, Context& ctx);

}  // namespace tarnwick::mailbox::commands
