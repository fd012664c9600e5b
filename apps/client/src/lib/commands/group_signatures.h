// The identity's signatures over group messages and group states. Each kind
// of signed text has its own prefix, so that a signature made for one can
// never be taken as another (a group message as a group state, either as a
// device proof, a relay login or a key exchange).
#pragma once

#include <cstddef>
#include <string_view>

#include "lib/commands.h"

namespace tarnwick::crypto::group_signatures {

using bridge::Args;
using bridge::Context;

inline constexpr std::string_view kGroupMessagePrefix = "tarnwick-group-message-v1:";
inline constexpr std::string_view kGroupStatePrefix = "tarnwick-group-state-v1:";
// A message's transcript holds its ciphertext (at most about 30 KB of hex);
// a state's holds up to 256 member ids and the name.
inline constexpr std::size_t kGroupMessageMaxBytes = 65536;
inline constexpr std::size_t kGroupStateMaxBytes = 65536;

// {messageHex} -> 128 lower-case hex digits: the Ed25519 signature, by the
// unlocked identity, over kGroupMessagePrefix || decoded message, with which
// the author of a group message binds it (id, group, sender, time,
// ciphertext, kind, reply) to itself. Errors: "No identity loaded", the lock
// error, "invalid message hex: " + the decoder's description, "invalid
// message: " + why (empty, or over 65536 bytes).
Result<Json> sign_group_message(const Args& args, Context& ctx);

// {peerId, messageHex, signatureHex} -> true when the signature is a valid
// Ed25519 signature (RFC 8032, strict) by `peerId` over kGroupMessagePrefix
// || decoded message, false for any other signature of the right length.
// Errors: "invalid ed25519 public key hex: ", "ed25519 public key must be 32
// bytes", "invalid ed25519 public key: not a point of the Edwards curve",
// "invalid message hex: ", "invalid message: ", "invalid signature hex: ",
// "signature must be 64 bytes". Takes no lock.
Result<Json> verify_group_message(const Args& args, Context& ctx);

// As sign_group_message, over kGroupStatePrefix || decoded message: the
// creator's statement of a group's id, name, creator, members and key
// generation.
Result<Json> sign_group_state(const Args& args, Context& ctx);

// As verify_group_message, for kGroupStatePrefix.
Result<Json> verify_group_state(const Args& args, Context& ctx);

}  // namespace tarnwick::crypto::group_signatures
