// The cryptographic commands (module `crypto::commands`), plus
// `sign_relay_challenge`, the relay login signature outside the UI's catalogue.
// The commands that need the identity hold the IdentityState lock
// for their whole run; the group commands, verify_key_exchange and
// generate_group_key take no lock.
#pragma once

#include "lib/commands.h"

namespace tarnwick::crypto::commands {

using bridge::Args;
using bridge::Context;

Result<Json> get_x25519_public_key(const Args& args, Context& ctx);
Result<Json> encrypt_for_peer(const Args& args, Context& ctx);
Result<Json> decrypt_from_peer(const Args& args, Context& ctx);
Result<Json> sign_key_exchange(const Args& args, Context& ctx);
Result<Json> verify_key_exchange(const Args& args, Context& ctx);
Result<Json> encrypt_group_message(const Args& args, Context& ctx);
Result<Json> decrypt_group_message(const Args& args, Context& ctx);
Result<Json> encrypt_at_rest(const Args& args, Context& ctx);
Result<Json> decrypt_at_rest(const Args& args, Context& ctx);
Result<Json> generate_group_key(const Args& args, Context& ctx);

// {nonceHex} -> 128 lower-case hex digits: the Ed25519 signature, by the
// unlocked identity, over kRelayLoginPrefix || decoded nonce (crypto.h).
// Errors: "No identity loaded", the lock error, "invalid nonce hex: " + the
// decoder's description, "invalid nonce: " + why (empty, or over 1024 bytes).
Result<Json> sign_relay_challenge(const Args& args, Context& ctx);

// {messageHex} -> 128 lower-case hex digits: the Ed25519 signature, by the
// unlocked identity, over kDeviceProofPrefix || decoded message (crypto.h),
// with which a device proves to another device of its identity that it holds
// the identity's key. Errors: "No identity loaded", the lock error, "invalid
// message hex: " + the decoder's description, "invalid message: " + why
// (empty, or over 4096 bytes).
Result<Json> sign_device_proof(const Args& args, Context& ctx);

// {peerId, messageHex, signatureHex} -> true when the signature is a valid
// Ed25519 signature (RFC 8032, strict) by `peerId` over kDeviceProofPrefix ||
// decoded message, false for any other signature of the right length.
// Errors: "invalid ed25519 public key hex: ", "ed25519 public key must be 32
// bytes", "invalid ed25519 public key: not a point of the Edwards curve",
// "invalid message hex: ", "invalid message: ", "invalid signature hex: ",
// "signature must be 64 bytes". Takes no lock.
Result<Json> verify_device_proof(const Args& args, Context& ctx);

// {messageHex} -> 128 lower-case hex digits: the Ed25519 signature, by the
// unlocked identity, over kLinkProofPrefix || decoded message (crypto.h),
// with which each end of a peer link proves its key on that very connection.
// Errors as sign_device_proof.
Result<Json> sign_link_proof(const Args& args, Context& ctx);

// {peerId, messageHex, signatureHex} -> true when the signature is a valid
// Ed25519 signature (RFC 8032, strict) by `peerId` over kLinkProofPrefix ||
// decoded message, false for any other signature of the right length. Errors
// as verify_device_proof. Takes no lock.
Result<Json> verify_link_proof(const Args& args, Context& ctx);

}  // namespace tarnwick::crypto::commands
