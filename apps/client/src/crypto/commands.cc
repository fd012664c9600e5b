#include "crypto/commands.h"

#include "crypto/crypto.h"
#include "identity/identity.h"
#include "util/hex.h"

namespace tarnwick::crypto::commands {
namespace {

using identity::Identity;

constexpr const char* kNoIdentity = "No identity loaded";

std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Hex-decodes `text`, putting `prefix` in front of the decoder's description.
Result<Bytes> decode(const std::string& text, const char* prefix) {
  auto bytes = from_hex(text);
  if (!bytes) return err(prefix + bytes.error());
  return bytes;
}

// A 32-byte key argument: hex-decoded, then its length tested.
Result<std::array<std::uint8_t, 32>> decode_key(const std::string& text, const char* hex_prefix,
                                                const char* length_error) {
  auto bytes = decode(text, hex_prefix);
  if (!bytes) return err(bytes.error());
  if (bytes->size() != 32) {
    sodium_memzero(bytes->data(), bytes->size());
    return err(length_error);
  }
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  sodium_memzero(bytes->data(), bytes->size());
  return key;
}

// Plaintext bytes as text, or "decrypted data is not valid UTF-8: " + why.
Result<Json> utf8_text(Bytes plain) {
  if (auto problem = utf8_error(plain)) {
    sodium_memzero(plain.data(), plain.size());
    return err("decrypted data is not valid UTF-8: " + *problem);
  }
  Json text = std::string(plain.begin(), plain.end());
  sodium_memzero(plain.data(), plain.size());
  return text;
}

void at_rest_key(const Identity& id, Key& key) { key.bytes = sha256(id.x25519_secret); }

// Runs `body` with the unlocked identity under the IdentityState lock.
template <typename Body>
Result<Json> with_identity(Context& ctx, Body body) {
  auto lock = ctx.identity.lock();
  if (!lock) return err(lock.error());
  const std::unique_ptr<Identity>& held = **lock;
  if (held == nullptr) return err(kNoIdentity);
  return body(*held);
}

// The peer commands' common steps: remote key, then the local PeerId.
Result<std::array<std::uint8_t, 32>> remote_key(const Args& args) {
  return decode_key(args.text("remoteX25519PublicHex"),
                    "invalid remote public key hex: ", "remote public key must be 32 bytes");
}

}  // namespace

Result<Json> get_x25519_public_key(const Args&, Context& ctx) {
  return with_identity(ctx, [](const Identity& id) -> Result<Json> { return Json(to_hex(id.x25519_public)); });
}

Result<Json> sign_key_exchange(const Args& args, Context& ctx) {
  return with_identity(ctx, [&](const Identity& id) -> Result<Json> {
    // Only ever an X25519 public key: signing other bytes under the
    // identity would make this command a signing oracle.
    auto key = decode_key(args.text("x25519PublicHex"),
                          "invalid x25519 public key hex: ", "x25519 public key must be 32 bytes");
    if (!key) return err(key.error());
    const Bytes message = key_exchange_message(*key);
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), id.ed25519_secret.data());
    return Json(to_hex(signature));
  });
}

Result<Json> sign_relay_challenge(const Args& args, Context& ctx) {
  return with_identity(ctx, [&](const Identity& id) -> Result<Json> {
    auto nonce = decode(args.text("nonceHex"), "invalid nonce hex: ");
    if (!nonce) return err(nonce.error());
    if (nonce->size() < kRelayNonceMinBytes) return err("invalid nonce: empty");
    if (nonce->size() > kRelayNonceMaxBytes) {
      return err("invalid nonce: " + std::to_string(nonce->size()) + " bytes, more than " +
                 std::to_string(kRelayNonceMaxBytes));
    }
    const Bytes message = relay_login_message(*nonce);
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), id.ed25519_secret.data());
    return Json(to_hex(signature));
  });
}

namespace {

// A device proof text: hex-decoded, then its length tested.
Result<Bytes> proof_text(const std::string& hex) {
  auto text = decode(hex, "invalid message hex: ");
  if (!text) return err(text.error());
  if (text->size() < kDeviceProofMinBytes) return err("invalid message: empty");
  if (text->size() > kDeviceProofMaxBytes) {
    return err("invalid message: " + std::to_string(text->size()) + " bytes, more than " +
               std::to_string(kDeviceProofMaxBytes));
  }
  return text;
}

}  // namespace

Result<Json> sign_device_proof(const Args& args, Context& ctx) {
  return with_identity(ctx, [&](const Identity& id) -> Result<Json> {
    auto text = proof_text(args.text("messageHex"));
    if (!text) return err(text.error());
    const Bytes message = device_proof_message(*text);
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), id.ed25519_secret.data());
    return Json(to_hex(signature));
  });
}

Result<Json> verify_device_proof(const Args& args, Context&) {
  auto public_key = decode(args.text("peerId"), "invalid ed25519 public key hex: ");
  if (!public_key) return err(public_key.error());
  if (public_key->size() != crypto_sign_PUBLICKEYBYTES) return err("ed25519 public key must be 32 bytes");
  const std::span<const std::uint8_t, 32> key(public_key->data(), 32);
  if (!is_edwards_point(key)) return err("invalid ed25519 public key: not a point of the Edwards curve");
  auto text = proof_text(args.text("messageHex"));
  if (!text) return err(text.error());
  auto signature = decode(args.text("signatureHex"), "invalid signature hex: ");
  if (!signature) return err(signature.error());
  if (signature->size() != crypto_sign_BYTES) return err("signature must be 64 bytes");
  const Bytes message = device_proof_message(*text);
  return Json(crypto_sign_verify_detached(signature->data(), message.data(), message.size(), key.data()) == 0);
}

Result<Json> sign_link_proof(const Args& args, Context& ctx) {
  return with_identity(ctx, [&](const Identity& id) -> Result<Json> {
    auto text = proof_text(args.text("messageHex"));
    if (!text) return err(text.error());
    const Bytes message = link_proof_message(*text);
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), id.ed25519_secret.data());
    return Json(to_hex(signature));
  });
}

Result<Json> verify_link_proof(const Args& args, Context&) {
  auto public_key = decode(args.text("peerId"), "invalid ed25519 public key hex: ");
  if (!public_key) return err(public_key.error());
  if (public_key->size() != crypto_sign_PUBLICKEYBYTES) return err("ed25519 public key must be 32 bytes");
  const std::span<const std::uint8_t, 32> key(public_key->data(), 32);
  if (!is_edwards_point(key)) return err("invalid ed25519 public key: not a point of the Edwards curve");
  auto text = proof_text(args.text("messageHex"));
  if (!text) return err(text.error());
  auto signature = decode(args.text("signatureHex"), "invalid signature hex: ");
  if (!signature) return err(signature.error());
  if (signature->size() != crypto_sign_BYTES) return err("signature must be 64 bytes");
  const Bytes message = link_proof_message(*text);
  return Json(crypto_sign_verify_detached(signature->data(), message.data(), message.size(), key.data()) == 0);
}

Result<Json> verify_key_exchange(const Args& args, Context&) {
  auto public_key = decode(args.text("senderEd25519PubHex"), "invalid ed25519 public key hex: ");
  if (!public_key) return err(public_key.error());
  if (public_key->size() != crypto_sign_PUBLICKEYBYTES) return err("ed25519 public key must be 32 bytes");
  const std::span<const std::uint8_t, 32> key(public_key->data(), 32);
  if (!is_edwards_point(key)) return err("invalid ed25519 public key: not a point of the Edwards curve");
  auto message = decode(args.text("x25519PublicHex"), "invalid x25519 public key hex: ");
  if (!message) return err(message.error());
  auto signature = decode(args.text("signatureHex"), "invalid signature hex: ");
  if (!signature) return err(signature.error());
  if (signature->size() != crypto_sign_BYTES) return err("signature must be 64 bytes");
  if (message->size() != 32) return Json(false);
  const Bytes signed_message = key_exchange_message(*message);
  // libsodium's verification is the strict RFC 8032 one (canonical S,
  // small-order keys and R refused); any refusal is "false", not an error.
  return Json(
      crypto_sign_verify_detached(signature->data(), signed_message.data(), signed_message.size(), key.data()) == 0);
}

Result<Json> encrypt_for_peer(const Args& args, Context& ctx) {
  return with_identity(ctx, [&](const Identity& id) -> Result<Json> {
    auto remote = remote_key(args);
    if (!remote) return err(remote.error());
    const std::string plaintext = args.text("plaintext");
    auto sealed =
        encrypt(id.x25519_secret, *remote, id.public_key_hex(), args.text("remotePeerId"), as_bytes(plaintext));
    if (!sealed) return err(sealed.error());
    return Json(to_hex(*sealed));
  });
}

Result<Json> decrypt_from_peer(const Args& args, Context& ctx) {
  return with_identity(ctx, [&](const Identity& id) -> Result<Json> {
    auto remote = remote_key(args);
    if (!remote) return err(remote.error());
    auto ciphertext = decode(args.text("ciphertextHex"), "invalid ciphertext hex: ");
    if (!ciphertext) return err(ciphertext.error());
    auto plain = decrypt(id.x25519_secret, *remote, id.public_key_hex(), args.text("remotePeerId"), *ciphertext);
    if (!plain) return err(plain.error());
    return utf8_text(std::move(plain).value());
  });
}

Result<Json> generate_group_key(const Args&, Context&) {
  Key key;
  randombytes_buf(key.data(), key.size());
  return Json(to_hex(key.bytes));
}

namespace {

Status group_key(const Args& args, Key& key) {
  auto bytes = decode_key(args.text("keyHex"), "invalid key hex: ", "key must be 32 bytes");
  if (!bytes) return err(bytes.error());
  key.bytes = *bytes;
  sodium_memzero(bytes->data(), bytes->size());
  return ok_status();
}

}  // namespace

Result<Json> encrypt_group_message(const Args& args, Context&) {
  Key key;
  TW_TRY(group_key(args, key));
  const std::string plaintext = args.text("plaintext");
  auto sealed = encrypt_with_key(key.span(), as_bytes(plaintext));
  if (!sealed) return err(sealed.error());
  return Json(to_hex(*sealed));
}

Result<Json> decrypt_group_message(const Args& args, Context&) {
  Key key;
  TW_TRY(group_key(args, key));
  auto ciphertext = decode(args.text("ciphertextHex"), "invalid ciphertext hex: ");
  if (!ciphertext) return err(ciphertext.error());
  auto plain = decrypt_with_key(key.span(), *ciphertext);
  if (!plain) return err(plain.error());
  return utf8_text(std::move(plain).value());
}

Result<Json> encrypt_at_rest(const Args& args, Context& ctx) {
  return with_identity(ctx, [&](const Identity& id) -> Result<Json> {
    auto plain = decode(args.text("plaintextHex"), "invalid plaintext hex: ");
    if (!plain) return err(plain.error());
    Key key;
    at_rest_key(id, key);
    auto sealed = encrypt_with_key(key.span(), *plain);
    sodium_memzero(plain->data(), plain->size());
    if (!sealed) return err(sealed.error());
    return Json(to_hex(*sealed));
  });
}

Result<Json> decrypt_at_rest(const Args& args, Context& ctx) {
  return with_identity(ctx, [&](const Identity& id) -> Result<Json> {
    Key key;
    at_rest_key(id, key);
    const std::string text = args.text("ciphertextHex");
    auto ciphertext = decode(text, "invalid ciphertext hex: ");
    if (!ciphertext) return err(ciphertext.error());
    auto plain = decrypt_with_key(key.span(), *ciphertext);
    if (!plain) {
      // A group key stored before at-rest encryption: 64 hex digits, given
      // back exactly as passed (letter case kept) for the caller to re-store.
      if (text.size() == 64) return Json(text);
      return err(plain.error());
    }
    Json hex = to_hex(*plain);
    sodium_memzero(plain->data(), plain->size());
    return hex;
  });
}

}  // namespace tarnwick::crypto::commands
