/*
 * Signs and verifies hex-encoded payloads with Ed25519 in two domains, one for group messages and
 * one for group state. The entry points at the end only choose the domain. Signing and verifying
 * build the signed bytes through the same helper, so they agree on prefix and size limit. Signing
 * holds the identity lock until the signature is made, while verifying works from its arguments
 * alone.
 */
#include "crypto/group_signatures.h"

#include <array>
#include <string>

#include "crypto/crypto.h"
#include "identity/identity.h"
#include "util/hex.h"

namespace tarnwick::crypto::group_signatures {
namespace {

// The prefix becomes part of the signed bytes and so ties a signature to its domain. `max_bytes`
// bounds the decoded text without that prefix.
struct Domain {
  std::string_view prefix;
  std::size_t max_bytes;
};

constexpr Domain kMessage{kGroupMessagePrefix, kGroupMessageMaxBytes};
constexpr Domain kState{kGroupStatePrefix, kGroupStateMaxBytes};

// Here `prefix` is the start of the error text, not a domain prefix.
Result<Bytes> decode(const std::string& text, const char* prefix) {
  auto bytes = from_hex(text);
  if (!bytes) return wrap(prefix, bytes);
  return bytes;
}

// The signed bytes: the domain's prefix, then the decoded, length-checked text.
Result<Bytes> signed_bytes(const Domain& domain, const std::string& hex) {
  auto text = decode(hex, "invalid message hex: ");
  if (!text) return text.failure();
  if (text->empty()) return err(ErrorCode::kInvalidArgument, "invalid message: empty");
  // The limit counts decoded bytes, so the hex text may be twice as long.
  if (text->size() > domain.max_bytes) {
    return err(ErrorCode::kInvalidArgument, "invalid message: " + std::to_string(text->size()) + " bytes, more than " +
                                                std::to_string(domain.max_bytes));
  }
  Bytes message(domain.prefix.begin(), domain.prefix.end());
  message.insert(message.end(), text->begin(), text->end());
  return message;
}

Result<Json> sign(const Domain& domain, const Args& args, Context& ctx) {
  auto lock = ctx.identity.lock();
  if (!lock) return lock.failure();
  // A reference into the guarded value, usable only while `lock` lives.
  const std::unique_ptr<identity::Identity>& held = **lock;
  if (held == nullptr) return err(ErrorCode::kNotUnlocked, "No identity loaded");
  auto message = signed_bytes(domain, args.text("messageHex"));
  if (!message) return message.failure();
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, message->data(), message->size(), held->ed25519_secret.data());
  return Json(to_hex(signature));
}

Result<Json> verify(const Domain& domain, const Args& args) {
  auto public_key = decode(args.text("peerId"), "invalid ed25519 public key hex: ");
  if (!public_key) return public_key.failure();
  if (public_key->size() != crypto_sign_PUBLICKEYBYTES)
    return err(ErrorCode::kInvalidArgument, "ed25519 public key must be 32 bytes");
  // The fixed-size span needs exactly 32 bytes, so the size check must come first.
  const std::span<const std::uint8_t, 32> key(public_key->data(), 32);
  if (!is_edwards_point(key))
    return err(ErrorCode::kInvalidArgument, "invalid ed25519 public key: not a point of the Edwards curve");
  auto message = signed_bytes(domain, args.text("messageHex"));
  if (!message) return message.failure();
  auto signature = decode(args.text("signatureHex"), "invalid signature hex: ");
  if (!signature) return signature.failure();
  if (signature->size() != crypto_sign_BYTES) return err(ErrorCode::kInvalidArgument, "signature must be 64 bytes");
  // A signature that does not match is a successful result holding false; errors are kept for
  // malformed input.
  return Json(crypto_sign_verify_detached(signature->data(), message->data(), message->size(), key.data()) == 0);
}

}  // namespace

Result<Json> sign_group_message(const Args& args, Context& ctx) { return sign(kMessage, args, ctx); }
Result<Json> verify_group_message(const Args& args, Context&) { return verify(kMessage, args); }
Result<Json> sign_group_state(const Args& args, Context& ctx) { return sign(kState, args, ctx); }
Result<Json> verify_group_state(const Args& args, Context&) { return verify(kState, args); }

}  // namespace tarnwick::crypto::group_signatures
