/*
 * Turns command arguments in text form into calls on the crypto module and gives the outcome back
 * as Json. Signing, peer and at-rest commands go through with_identity, which holds the identity
 * lock while a lambda does the work; verification and group commands work from their arguments
 * alone. Arguments are decoded and tested before a key is derived or a cipher runs, so the order
 * of those tests decides which error a caller sees. New ciphertexts are bound to a kind and
 * identifiers, and opening one needs the same values again. Old format 0 texts take a separate
 * branch in the decrypt commands.
 */
#include "crypto/commands.h"

#include "crypto/crypto.h"
#include "identity/identity.h"
#include "util/hex.h"

namespace tarnwick::crypto::commands {
namespace {

using identity::Identity;

constexpr const char* kNoIdentity = "No identity loaded";

// The span borrows the string's storage, so the string must outlive it. encrypt_for_peer and
// encrypt_group_message keep the plaintext in a named local until sealing is done.
std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Hex-decodes `text`, putting `prefix` in front of the decoder's description.
Result<Bytes> decode(const std::string& text, const char* prefix) {
  auto bytes = from_hex(text);
  // The prefix names the argument at fault, since the decoder's own description cannot tell which
  // of several hex arguments failed.
  if (!bytes) return wrap(prefix, bytes);
  return bytes;
}

// A 32-byte key argument: hex-decoded, then its length tested.
Result<std::array<std::uint8_t, 32>> decode_key(const std::string& text, const char* hex_prefix,
                                                const char* length_error) {
  auto bytes = decode(text, hex_prefix);
  if (!bytes) return bytes.failure();
  // 64 hex digits give the 32 bytes wanted; 62 digits give 31 and are refused. The bytes are wiped
  // on this path too, because group_key passes secret keys through here.
  if (bytes->size() != 32) {
    sodium_memzero(bytes->data(), bytes->size());
    return err(ErrorCode::kInvalidArgument, length_error);
  }
  // The length test above is what keeps the copy inside this fixed array.
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  // Wipes the heap copy once the array holds the key. The array goes to the caller, who must wipe
  // it if it is secret, as group_key does.
  sodium_memzero(bytes->data(), bytes->size());
  return key;
}

// Plaintext bytes as text, or "decrypted data is not valid UTF-8: " + why.
Result<Json> utf8_text(Bytes plain) {
  // The check comes before the bytes become Json text. The message gives only a byte and its index
  // or the index of a cut sequence, never the whole plaintext.
  if (auto problem = utf8_error(plain)) {
    sodium_memzero(plain.data(), plain.size());
    return err(ErrorCode::kCrypto, "decrypted data is not valid UTF-8: " + *problem);
  }
  Json text = std::string(plain.begin(), plain.end());
  // Must follow the construction of `text`, which copies from these bytes. The vector was passed
  // by value, so this clears the copy owned here.
  sodium_memzero(plain.data(), plain.size());
  return text;
}

// Runs `body` with the unlocked identity under the IdentityState lock.
template <typename Body>
Result<Json> with_identity(Context& ctx, Body body) {
  // This local keeps the lock until the function returns, hence through the whole run of `body`.
  // The Identity reference must not be kept beyond that.
  auto lock = ctx.identity.lock();
  if (!lock) return lock.failure();
  const std::unique_ptr<Identity>& held = **lock;
  // Holding the lock does not mean an identity is present: the pointer inside is null while none
  // is loaded, and `body` may dereference without testing again.
  if (held == nullptr) return err(ErrorCode::kNotUnlocked, kNoIdentity);
  return body(*held);
}

// The peer commands' common steps: remote key, then the local PeerId.
Result<std::array<std::uint8_t, 32>> remote_key(const Args& args) {
  return decode_key(args.text("remoteX25519PublicHex"),
                    "invalid remote public key hex: ", "remote public key must be 32 bytes");
}

}  // namespace

// Reads only the public half, yet still needs an unlocked identity, because the value is taken
// from the loaded Identity.
Result<Json> get_x25519_public_key(const Args&, Context& ctx) {
  return with_identity(ctx, [](const Identity& id) -> Result<Json> { return Json(to_hex(id.x25519_public)); });
}

Result<Json> sign_key_exchange(const Args& args, Context& ctx) {
  return with_identity(ctx, [&](const Identity& id) -> Result<Json> {
    // Only ever an X25519 public key: signing other bytes under the
    // identity would make this command a signing oracle.
    auto key = decode_key(args.text("x25519PublicHex"),
                          "invalid x25519 public key hex: ", "x25519 public key must be 32 bytes");
    if (!key) return key.failure();
    // verify_key_exchange rebuilds the signed bytes with the same key_exchange_message, so a
    // change to that format has to reach both sides or signatures stop verifying.
    const Bytes message = key_exchange_message(*key);
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    // The length output may be null because a detached Ed25519 signature has a fixed size of 64
    // bytes, which becomes 128 hex digits in the reply.
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), id.ed25519_secret.data());
    return Json(to_hex(signature));
  });
}

Result<Json> sign_relay_challenge(const Args& args, Context& ctx) {
  return with_identity(ctx, [&](const Identity& id) -> Result<Json> {
    auto nonce = decode(args.text("nonceHex"), "invalid nonce hex: ");
    if (!nonce) return nonce.failure();
    // Both bounds are applied to the decoded bytes, not to the hex text, which is twice as long.
    // Nothing is signed until they pass.
    if (nonce->size() < kRelayNonceMinBytes) return err(ErrorCode::kInvalidArgument, "invalid nonce: empty");
    if (nonce->size() > kRelayNonceMaxBytes) {
      return err(ErrorCode::kInvalidArgument, "invalid nonce: " + std::to_string(nonce->size()) + " bytes, more than " +
                                                  std::to_string(kRelayNonceMaxBytes));
    }
    // The signature covers the message built around the nonce, not the bare nonce, so a verifier
    // has to build the same message first.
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
  if (!text) return text.failure();
  if (text->size() < kDeviceProofMinBytes) return err(ErrorCode::kInvalidArgument, "invalid message: empty");
  if (text->size() > kDeviceProofMaxBytes) {
    return err(ErrorCode::kInvalidArgument, "invalid message: " + std::to_string(text->size()) + " bytes, more than " +
                                                std::to_string(kDeviceProofMaxBytes));
  }
  return text;
}

}  // namespace

Result<Json> sign_device_proof(const Args& args, Context& ctx) {
  return with_identity(ctx, [&](const Identity& id) -> Result<Json> {
    auto text = proof_text(args.text("messageHex"));
    if (!text) return text.failure();
    // The bytes signed come from device_proof_message; verify_device_proof calls the same builder,
    // and the two must stay in step.
    const Bytes message = device_proof_message(*text);
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), id.ed25519_secret.data());
    return Json(to_hex(signature));
  });
}

// Malformed input is an error, while a well-formed signature that does not match is a successful
// result holding false. Callers must therefore test the value as well as the status.
Result<Json> verify_device_proof(const Args& args, Context&) {
  auto public_key = decode(args.text("peerId"), "invalid ed25519 public key hex: ");
  if (!public_key) return public_key.failure();
  if (public_key->size() != crypto_sign_PUBLICKEYBYTES)
    return err(ErrorCode::kInvalidArgument, "ed25519 public key must be 32 bytes");
  // A span of fixed extent requires exactly 32 bytes behind it, so the length test has to come
  // first. It points into public_key, which must stay alive until the verification below.
  const std::span<const std::uint8_t, 32> key(public_key->data(), 32);
  if (!is_edwards_point(key))
    return err(ErrorCode::kInvalidArgument, "invalid ed25519 public key: not a point of the Edwards curve");
  auto text = proof_text(args.text("messageHex"));
  if (!text) return text.failure();
  auto signature = decode(args.text("signatureHex"), "invalid signature hex: ");
  if (!signature) return signature.failure();
  if (signature->size() != crypto_sign_BYTES) return err(ErrorCode::kInvalidArgument, "signature must be 64 bytes");
  const Bytes message = device_proof_message(*text);
  // libsodium returns 0 for a valid signature and -1 otherwise; the comparison turns that into
  // true or false.
  return Json(crypto_sign_verify_detached(signature->data(), message.data(), message.size(), key.data()) == 0);
}

// Follows the steps of sign_device_proof and the same length bounds, but link_proof_message builds
// the signed bytes. Swapping the builders would break the match with verify_link_proof.
Result<Json> sign_link_proof(const Args& args, Context& ctx) {
  return with_identity(ctx, [&](const Identity& id) -> Result<Json> {
    auto text = proof_text(args.text("messageHex"));
    if (!text) return text.failure();
    const Bytes message = link_proof_message(*text);
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), id.ed25519_secret.data());
    return Json(to_hex(signature));
  });
}

// The peer id is itself the hex of the Ed25519 public key, so no key lookup takes place: the
// signature is checked against the very id that was passed.
Result<Json> verify_link_proof(const Args& args, Context&) {
  auto public_key = decode(args.text("peerId"), "invalid ed25519 public key hex: ");
  if (!public_key) return public_key.failure();
  if (public_key->size() != crypto_sign_PUBLICKEYBYTES)
    return err(ErrorCode::kInvalidArgument, "ed25519 public key must be 32 bytes");
  const std::span<const std::uint8_t, 32> key(public_key->data(), 32);
  if (!is_edwards_point(key))
    return err(ErrorCode::kInvalidArgument, "invalid ed25519 public key: not a point of the Edwards curve");
  auto text = proof_text(args.text("messageHex"));
  if (!text) return text.failure();
  auto signature = decode(args.text("signatureHex"), "invalid signature hex: ");
  if (!signature) return signature.failure();
  if (signature->size() != crypto_sign_BYTES) return err(ErrorCode::kInvalidArgument, "signature must be 64 bytes");
  // Has to be the builder that sign_link_proof uses; a signature over any other bytes gives false.
  const Bytes message = link_proof_message(*text);
  return Json(crypto_sign_verify_detached(signature->data(), message.data(), message.size(), key.data()) == 0);
}

// The counterpart of sign_key_exchange. It checks that the holder of the sender's Ed25519 key
// signed this X25519 public key.
Result<Json> verify_key_exchange(const Args& args, Context&) {
  auto public_key = decode(args.text("senderEd25519PubHex"), "invalid ed25519 public key hex: ");
  if (!public_key) return public_key.failure();
  if (public_key->size() != crypto_sign_PUBLICKEYBYTES)
    return err(ErrorCode::kInvalidArgument, "ed25519 public key must be 32 bytes");
  const std::span<const std::uint8_t, 32> key(public_key->data(), 32);
  if (!is_edwards_point(key))
    return err(ErrorCode::kInvalidArgument, "invalid ed25519 public key: not a point of the Edwards curve");
  auto message = decode(args.text("x25519PublicHex"), "invalid x25519 public key hex: ");
  if (!message) return message.failure();
  auto signature = decode(args.text("signatureHex"), "invalid signature hex: ");
  if (!signature) return signature.failure();
  if (signature->size() != crypto_sign_BYTES) return err(ErrorCode::kInvalidArgument, "signature must be 64 bytes");
  // An X25519 key of the wrong length gives false, not an error, unlike the length tests above. It
  // stands after the signature tests, so a malformed signature is still reported as an error even
  // when this key is short.
  if (message->size() != 32) return Json(false);
  const Bytes signed_message = key_exchange_message(*message);
  // libsodium's verification is the strict RFC 8032 one (canonical S,
  // small-order keys and R refused); any refusal is "false", not an error.
  return Json(
      crypto_sign_verify_detached(signature->data(), signed_message.data(), signed_message.size(), key.data()) == 0);
}

namespace {

// The kinds each scheme seals; any other is refused before the cipher runs.
Result<PeerPurpose> peer_kind(const std::string& kind) {
  if (kind == "message") return PeerPurpose::kMessage;
  if (kind == "group-key") return PeerPurpose::kGroupKeyWrap;
  // Echoes at most 64 characters, so a kind of 5000 characters cannot blow up the error message.
  return err(ErrorCode::kInvalidArgument, "unknown ciphertext kind for a peer: " + kind.substr(0, 64));
}

Status group_kind(const std::string& kind) {
  if (kind == "group-message") return ok_status();
  return err(ErrorCode::kInvalidArgument, "unknown ciphertext kind for a group: " + kind.substr(0, 64));
}

Status at_rest_kind(const std::string& kind) {
  if (kind == "group-key") return ok_status();
  return err(ErrorCode::kInvalidArgument, "unknown ciphertext kind at rest: " + kind.substr(0, 64));
}

// `key` is the argument's name, used only for the message: an empty messageId gives "messageId
// must not be empty".
Status nonempty_id(const std::string& id, const char* key) {
  if (id.empty()) return err(ErrorCode::kInvalidArgument, std::string(key) + " must not be empty");
  return ok_status();
}

// Format 0 carries no context: readable from the local store, where rows of
// earlier versions stay, and refused from anywhere else.
constexpr const char* kLegacyRefused = "decrypt failed: old-format ciphertext refused (it is bound to no context)";

}  // namespace

Result<Json> encrypt_for_peer(const Args& args, Context& ctx) {
  return with_identity(ctx, [&](const Identity& id) -> Result<Json> {
    auto remote = remote_key(args);
    if (!remote) return remote.failure();
    auto purpose = peer_kind(args.text("kind"));
    if (!purpose) return purpose.failure();
    const std::string message_id = args.text("messageId");
    TW_TRY(nonempty_id(message_id, "messageId"));
    const std::string local = id.public_key_hex();
    const std::string recipient = args.text("remotePeerId");
    const std::string kind = args.text("kind");
    // The local identity is the sender here and the remote peer the recipient. decrypt_from_peer
    // must arrive at the same order, or authentication fails.
    const Binding binding{"peer", kind, local, recipient, message_id};
    const std::string plaintext = args.text("plaintext");
    auto sealed = seal_for_peer(id.x25519_secret, *remote, *purpose, binding, as_bytes(plaintext));
    if (!sealed) return sealed.failure();
    return Json(ciphertext_text(*sealed));
  });
}

Result<Json> decrypt_from_peer(const Args& args, Context& ctx) {
  return with_identity(ctx, [&](const Identity& id) -> Result<Json> {
    auto remote = remote_key(args);
    if (!remote) return remote.failure();
    auto parsed = parse_ciphertext_text(args.text("ciphertextHex"));
    if (!parsed) return parsed.failure();
    const std::string local = id.public_key_hex();
    const std::string remote_id = args.text("remotePeerId");
    // Format 0 needs no kind, message id or sender, so this branch runs before those arguments are
    // read or tested.
    if (parsed->format == 0) {
      // The caller vouches for the origin through this flag. Without it the text is refused before
      // a key is derived.
      if (!args.boolean("fromStore")) return err(ErrorCode::kCrypto, kLegacyRefused);
      // The order of the two ids does not matter here, because peer_key_info sorts them before
      // deriving the key.
      auto plain = decrypt(id.x25519_secret, *remote, local, remote_id, parsed->bytes);
      if (!plain) return plain.failure();
      return utf8_text(std::move(plain).value());
    }
    auto purpose = peer_kind(args.text("kind"));
    if (!purpose) return purpose.failure();
    const std::string message_id = args.text("messageId");
    TW_TRY(nonempty_id(message_id, "messageId"));
    // The direction: the writer is one of the pair, the recipient the other.
    const std::string sender = args.text("senderPeerId");
    // An id outside the pair can't name a direction and is refused as a bad argument, before any
    // cipher work.
    if (sender != local && sender != remote_id)
      return err(ErrorCode::kInvalidArgument, "senderPeerId must be the local or the remote PeerId");
    // With local A and remote B, sender B gives recipient A, a received message. Sender A gives
    // recipient B, which lets the writer reopen its own message, since both ends reach the same
    // shared secret.
    const std::string recipient = sender == remote_id ? local : remote_id;
    const std::string kind = args.text("kind");
    const Binding binding{"peer", kind, sender, recipient, message_id};
    auto plain = open_from_peer(id.x25519_secret, *remote, *purpose, binding, parsed->bytes);
    if (!plain) return plain.failure();
    return utf8_text(std::move(plain).value());
  });
}

Result<Json> generate_group_key(const Args&, Context&) {
  Key key;
  // The key is drawn straight from libsodium's random generator and goes back as 64 hex digits;
  // nothing is stored here.
  randombytes_buf(key.data(), key.size());
  return Json(to_hex(key.bytes));
}

namespace {

// Leaves `key` untouched on failure. The intermediate array is wiped after the copy, so the key
// remains in the caller's Key.
Status group_key(const Args& args, Key& key) {
  auto bytes = decode_key(args.text("keyHex"), "invalid key hex: ", "key must be 32 bytes");
  if (!bytes) return bytes.failure();
  key.bytes = *bytes;
  sodium_memzero(bytes->data(), bytes->size());
  return ok_status();
}

}  // namespace

namespace {

// The group's message subkey and the binding of one group ciphertext.
struct GroupCall {
  Key key;
  std::string kind, group_id, sender, message_id;
};

// Fills `call` step by step and derives the subkey last, so `call` is usable only when the status
// is ok. On failure some strings may already be set.
Status group_call(const Args& args, GroupCall& call) {
  Key raw;
  TW_TRY(group_key(args, raw));
  call.kind = args.text("kind");
  TW_TRY(group_kind(call.kind));
  call.group_id = args.text("groupId");
  TW_TRY(nonempty_id(call.group_id, "groupId"));
  call.sender = args.text("senderPeerId");
  TW_TRY(nonempty_id(call.sender, "senderPeerId"));
  call.message_id = args.text("messageId");
  TW_TRY(nonempty_id(call.message_id, "messageId"));
  // The group id enters the derivation, so one raw group key yields different message keys for two
  // groups. The ciphers are given this subkey, not the raw key.
  derive_group_message_key(raw.span(), call.group_id, call.key);
  return ok_status();
}

// The group id takes the recipient's place, as a group ciphertext is addressed to the group and
// not to one peer.
Binding binding_of(const GroupCall& call) { return {"group", call.kind, call.sender, call.group_id, call.message_id}; }

}  // namespace

Result<Json> encrypt_group_message(const Args& args, Context&) {
  GroupCall call;
  TW_TRY(group_call(args, call));
  const std::string plaintext = args.text("plaintext");
  auto sealed = seal_bound(call.key.span(), associated_data(binding_of(call)), as_bytes(plaintext));
  if (!sealed) return sealed.failure();
  return Json(ciphertext_text(*sealed));
}

Result<Json> decrypt_group_message(const Args& args, Context&) {
  Key raw;
  // The raw key is needed before the format is known, since format 0 was sealed with it directly.
  // The newer branch has group_call decode keyHex again to derive the subkey.
  TW_TRY(group_key(args, raw));
  auto parsed = parse_ciphertext_text(args.text("ciphertextHex"));
  if (!parsed) return parsed.failure();
  if (parsed->format == 0) {
    if (!args.boolean("fromStore")) return err(ErrorCode::kCrypto, kLegacyRefused);
    auto plain = decrypt_with_key(raw.span(), parsed->bytes);
    if (!plain) return plain.failure();
    return utf8_text(std::move(plain).value());
  }
  GroupCall call;
  // Sender, group, kind and message id must equal those given to encrypt_group_message; a
  // difference in one of them makes open_bound fail.
  TW_TRY(group_call(args, call));
  auto plain = open_bound(call.key.span(), associated_data(binding_of(call)), parsed->bytes);
  if (!plain) return plain.failure();
  return utf8_text(std::move(plain).value());
}

namespace {

// Both commands at rest use this, so they accept the same kind and record id. The strings are
// filled before their tests, so they count only when the status is ok.
Status at_rest_binding(const Args& args, std::string& kind, std::string& record_id) {
  kind = args.text("kind");
  TW_TRY(at_rest_kind(kind));
  record_id = args.text("recordId");
  return nonempty_id(record_id, "recordId");
}

}  // namespace

Result<Json> encrypt_at_rest(const Args& args, Context& ctx) {
  return with_identity(ctx, [&](const Identity& id) -> Result<Json> {
    // The plaintext is passed as hex because the stored value is raw bytes, with no need to be
    // valid UTF-8; decrypt_at_rest answers in hex too.
    auto plain = decode(args.text("plaintextHex"), "invalid plaintext hex: ");
    if (!plain) return plain.failure();
    std::string kind, record_id;
    // Written out instead of using TW_TRY because the decoded plaintext has to be wiped before
    // returning.
    if (auto bound = at_rest_binding(args, kind, record_id); !bound) {
      sodium_memzero(plain->data(), plain->size());
      return bound.failure();
    }
    Key key;
    derive_at_rest_key(id.x25519_secret, key);
    // The record id is authenticated along with the data, so a ciphertext copied to another record
    // fails to open there.
    auto sealed = seal_bound(key.span(), associated_data({"at-rest", kind, "", "", record_id}), *plain);
    // Comes before the result is tested, so the plaintext is wiped whether sealing succeeded or
    // not.
    sodium_memzero(plain->data(), plain->size());
    if (!sealed) return sealed.failure();
    return Json(ciphertext_text(*sealed));
  });
}

Result<Json> decrypt_at_rest(const Args& args, Context& ctx) {
  return with_identity(ctx, [&](const Identity& id) -> Result<Json> {
    const std::string text = args.text("ciphertextHex");
    auto parsed = parse_ciphertext_text(text);
    if (!parsed) return parsed.failure();
    // A starting failure that is never reported: each branch below either assigns `plain` or
    // returns.
    Result<Bytes> plain = err("");
    if (parsed->format == 0) {
      // Only ever stored here, so format 0 is always read.
      Key key;
      legacy_at_rest_key(id.x25519_secret, key);
      // Decryption is tried first because length alone can't tell the cases apart. 64 digits are
      // 32 bytes, which could also be a 12-byte nonce, 4 bytes of ciphertext and a 16-byte tag;
      // the text is handed back only when that fails to authenticate.
      plain = decrypt_with_key(key.span(), parsed->bytes);
      // A group key stored before at-rest encryption: 64 hex digits, given
      // back exactly as passed (letter case kept) for the caller to re-store.
      if (!plain && text.size() == 64) return Json(text);
    } else {
      std::string kind, record_id;
      TW_TRY(at_rest_binding(args, kind, record_id));
      Key key;
      derive_at_rest_key(id.x25519_secret, key);
      plain = open_bound(key.span(), associated_data({"at-rest", kind, "", "", record_id}), parsed->bytes);
    }
    if (!plain) return plain.failure();
    Json hex = to_hex(*plain);
    // Must come after the hex conversion, which reads these bytes.
    sodium_memzero(plain->data(), plain->size());
    return hex;
  });
}

}  // namespace tarnwick::crypto::commands
