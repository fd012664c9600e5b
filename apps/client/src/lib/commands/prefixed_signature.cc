/*
 * Signs and verifies hex-coded texts with libsodium's Ed25519. Both directions decode and bound
 * the text in one helper and join the prefix with one function, so the bytes checked are built
 * just as the bytes signed. Signing uses the secret key under the identity lock; verifying works
 * from its arguments alone.
 */
#include "lib/commands/prefixed_signature.h"

#include <sodium.h>

#include <array>

#include "crypto/crypto.h"
#include "identity/identity.h"
#include "util/hex.h"

namespace tarnwick::crypto {
namespace {

Result<Bytes> decode(const std::string& text, const char* prefix) {
  auto bytes = from_hex(text);
  if (!bytes) return wrap(prefix, bytes);
  return bytes;
}

// The decoded text, its bounds checked. `lenient` leaves a key of the wrong
// length to the verifier, which answers false for it.
Result<Bytes> text_of(const SignedPurpose& purpose, const std::string& hex, bool lenient) {
  auto text = decode(hex, purpose.hex_error);
  if (!text) return text.failure();
  // For a text of fixed length `min_bytes` and `name` are not used; `max_bytes` is the length
  // itself.
  if (purpose.exact_length_error != nullptr) {
    if (!lenient && text->size() != purpose.max_bytes) {
      // Such a text is a key, so a rejected one is wiped before its buffer is released.
      sodium_memzero(text->data(), text->size());
      return err(ErrorCode::kInvalidArgument, purpose.exact_length_error);
    }
    return text;
  }
  const std::string name = purpose.name;
  if (text->size() < purpose.min_bytes) return err(ErrorCode::kInvalidArgument, "invalid " + name + ": empty");
  if (text->size() > purpose.max_bytes) {
    return err(ErrorCode::kInvalidArgument, "invalid " + name + ": " + std::to_string(text->size()) +
                                                " bytes, more than " + std::to_string(purpose.max_bytes));
  }
  return text;
}

}  // namespace

Result<Json> sign_prefixed(const SignedPurpose& purpose, const std::string& text_hex, bridge::Context& ctx) {
  auto lock = ctx.identity.lock();
  if (!lock) return lock.failure();
  // A reference into the locked state, not a copy: `lock` must live until the signature is made.
  const std::unique_ptr<identity::Identity>& held = **lock;
  if (held == nullptr) return err(ErrorCode::kNotUnlocked, "No identity loaded");
  auto text = text_of(purpose, text_hex, /*lenient=*/false);
  if (!text) return text.failure();
  const Bytes message = prefixed_message(purpose.prefix, *text);
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), held->ed25519_secret.data());
  return Json(to_hex(signature));
}

Result<Json> verify_prefixed(const SignedPurpose& purpose, const std::string& public_key_hex,
                             const std::string& text_hex, const std::string& signature_hex) {
  auto public_key = decode(public_key_hex, "invalid ed25519 public key hex: ");
  if (!public_key) return public_key.failure();
  if (public_key->size() != crypto_sign_PUBLICKEYBYTES) {
    return err(ErrorCode::kInvalidArgument, "ed25519 public key must be 32 bytes");
  }
  // A span of fixed extent needs exactly 32 bytes behind it, so the length check has to come
  // first.
  const std::span<const std::uint8_t, 32> key(public_key->data(), 32);
  if (!is_edwards_point(key)) {
    return err(ErrorCode::kInvalidArgument, "invalid ed25519 public key: not a point of the Edwards curve");
  }
  auto text = text_of(purpose, text_hex, /*lenient=*/true);
  if (!text) return text.failure();
  auto signature = decode(signature_hex, "invalid signature hex: ");
  if (!signature) return signature.failure();
  if (signature->size() != crypto_sign_BYTES) return err(ErrorCode::kInvalidArgument, "signature must be 64 bytes");
  // Placed after the signature's checks on purpose of error order: with `max_bytes` 32, a 31-byte
  // text and a 63-byte signature give the length error, and with a 64-byte signature false.
  if (purpose.exact_length_error != nullptr && text->size() != purpose.max_bytes) return Json(false);
  const Bytes message = prefixed_message(purpose.prefix, *text);
  // libsodium's verification is the strict RFC 8032 one (canonical S,
  // small-order keys and R refused); any refusal is "false", not an error.
  return Json(crypto_sign_verify_detached(signature->data(), message.data(), message.size(), key.data()) == 0);
}

}  // namespace tarnwick::crypto
