/*
 * Signs and verifies group messages and group states by pairing each command with a
 * `SignedPurpose` and passing its hex arguments to the shared prefixed-signature functions.
 * Signing needs the context for the unlocked identity, while verifying works from its arguments
 * alone.
 */
#include "lib/commands/group_signatures.h"

#include "lib/commands/prefixed_signature.h"

namespace tarnwick::crypto::group_signatures {
namespace {

// The limits count decoded bytes, not hex digits, and the minimum of 1 refuses an empty message.
constexpr SignedPurpose kMessage{kGroupMessagePrefix, "invalid message hex: ", "message", 1, kGroupMessageMaxBytes};
constexpr SignedPurpose kState{kGroupStatePrefix, "invalid message hex: ", "message", 1, kGroupStateMaxBytes};

Result<Json> sign(const SignedPurpose& purpose, const Args& args, Context& ctx) {
  return sign_prefixed(purpose, args.text("messageHex"), ctx);
}

Result<Json> verify(const SignedPurpose& purpose, const Args& args) {
  return verify_prefixed(purpose, args.text("peerId"), args.text("messageHex"), args.text("signatureHex"));
}

}  // namespace

Result<Json> sign_group_message(const Args& args, Context& ctx) { return sign(kMessage, args, ctx); }
Result<Json> verify_group_message(const Args& args, Context&) { return verify(kMessage, args); }
Result<Json> sign_group_state(const Args& args, Context& ctx) { return sign(kState, args, ctx); }
Result<Json> verify_group_state(const Args& args, Context&) { return verify(kState, args); }

}  // namespace tarnwick::crypto::group_signatures
