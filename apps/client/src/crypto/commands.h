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

}  // namespace tarnwick::crypto::commands
