/*
 * Carries out the cryptographic commands: text arguments are decoded and checked, handed to the
 * primitives, and the outcome goes back as JSON. Work with the user's own X25519 secret runs
 * inside with_identity, under the identity lock. Sealing gathers the kind and ids of a ciphertext
 * in a Binding, and opening must rebuild the same Binding from its own arguments. The decrypt
 * commands branch on the parsed format first, because format 0 has no Binding and takes a separate
 * route. Signing and verifying share one SignedPurpose for each use, so both sides apply the same
 * prefix.
 */
#include "lib/commands/crypto.h"

#include "crypto/crypto.h"
#include "identity/identity.h"
#include "lib/commands/prefixed_signature.h"
#include "util/hex.h"

namespace tarnwick::crypto::commands {
namespace {

using identity::Identity;

constexpr const char* kNoIdentity = "No identity loaded";

// The span points into the string and owns nothing, so callers hold the plaintext in a named local
// until sealing is done.
std::span<const std::uint8_t> as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Hex-decodes `text`, putting `prefix` in front of the decoder's description.
Result<Bytes> decode(const std::string& text, const char* prefix) {
  auto bytes = from_hex(text);
  if (!bytes) return wrap(prefix, bytes);
  return bytes;
}

// A 32-byte key argument: hex-decoded, then its length tested.
Result<std::array<std::uint8_t, 32>> decode_key(const std::string& text, const char* hex_prefix,
                                                const char* length_error) {
  auto bytes = decode(text, hex_prefix);
  if (!bytes) return bytes.failure();
  // The decoded bytes can be a secret key, as they are for group_key, so the buffer is wiped on
  // the wrong-length path as well as after the copy. Wiping the returned array is up to the
  // caller.
  if (bytes->size() != 32) {
    sodium_memzero(bytes->data(), bytes->size());
    return err(ErrorCode::kInvalidArgument, length_error);
  }
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  sodium_memzero(bytes->data(), bytes->size());
  return key;
}

// Plaintext bytes as text, or "decrypted data is not valid UTF-8: " + why.
Result<Json> utf8_text(Bytes plain) {
  // Taking the bytes by value lets this function wipe them on both exits. The test comes before
  // the Json is built because the JSON library by default throws on invalid UTF-8 when it writes a
  // string out.
  if (auto problem = utf8_error(plain)) {
    sodium_memzero(plain.data(), plain.size());
    return err(ErrorCode::kCrypto, "decrypted data is not valid UTF-8: " + *problem);
  }
  Json text = std::string(plain.begin(), plain.end());
  sodium_memzero(plain.data(), plain.size());
  return text;
}

// Runs `body` with the unlocked identity under the IdentityState lock.
template <typename Body>
Result<Json> with_identity(Context& ctx, Body body) {
  // The lock is held until the body has returned, so the identity cannot be swapped by another
  // holder of the lock halfway through. A body must not keep its reference beyond that.
  auto lock = ctx.identity.lock();
  if (!lock) return lock.failure();
  const std::unique_ptr<Identity>& held = **lock;
  if (held == nullptr) return err(ErrorCode::kNotUnlocked, kNoIdentity);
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

namespace {

// Each signing purpose with its prefix (crypto.h) and the texts it takes.
constexpr SignedPurpose kKeyExchange{kKeyExchangePrefix,
                                     "invalid x25519 public key hex: ",
                                     "x25519 public key",
                                     32,
                                     32,
                                     "x25519 public key must be 32 bytes"};
// The two sizes are the least and the most bytes accepted. The key exchange above passes 32 for
// both, so it takes exactly 32 bytes.
constexpr SignedPurpose kRelayLogin{kRelayLoginPrefix, "invalid nonce hex: ", "nonce", kRelayNonceMinBytes,
                                    kRelayNonceMaxBytes};
constexpr SignedPurpose kDeviceProof{kDeviceProofPrefix, "invalid message hex: ", "message", kDeviceProofMinBytes,
                                     kDeviceProofMaxBytes};
// Shares its texts and size bounds with kDeviceProof; the prefix is what sets the two kinds of
// signature apart.
constexpr SignedPurpose kLinkProof{kLinkProofPrefix, "invalid message hex: ", "message", kDeviceProofMinBytes,
                                   kDeviceProofMaxBytes};

}  // namespace

// Only ever an X25519 public key: signing other bytes under the identity
// would make this command a signing oracle.
Result<Json> sign_key_exchange(const Args& args, Context& ctx) {
  return sign_prefixed(kKeyExchange, args.text("x25519PublicHex"), ctx);
}

Result<Json> sign_relay_challenge(const Args& args, Context& ctx) {
  return sign_prefixed(kRelayLogin, args.text("nonceHex"), ctx);
}

Result<Json> sign_device_proof(const Args& args, Context& ctx) {
  return sign_prefixed(kDeviceProof, args.text("messageHex"), ctx);
}

// Takes no identity, so it also works while none is loaded. The purpose must be the one
// sign_device_proof uses, as the prefix is part of what was signed.
Result<Json> verify_device_proof(const Args& args, Context&) {
  return verify_prefixed(kDeviceProof, args.text("peerId"), args.text("messageHex"), args.text("signatureHex"));
}

Result<Json> sign_link_proof(const Args& args, Context& ctx) {
  return sign_prefixed(kLinkProof, args.text("messageHex"), ctx);
}

Result<Json> verify_link_proof(const Args& args, Context&) {
  return verify_prefixed(kLinkProof, args.text("peerId"), args.text("messageHex"), args.text("signatureHex"));
}

// A key of another length than 32 bytes is no valid exchange: false, not an error.
Result<Json> verify_key_exchange(const Args& args, Context&) {
  return verify_prefixed(kKeyExchange, args.text("senderEd25519PubHex"), args.text("x25519PublicHex"),
                         args.text("signatureHex"));
}

namespace {

// The kinds each scheme seals; any other is refused before the cipher runs.
Result<PeerPurpose> peer_kind(const std::string& kind) {
  // An accepted kind is used twice: the enumerator selects the purpose for the cipher, and the
  // text itself goes into the Binding. Renaming a kind would therefore make ciphertexts sealed
  // under the old name unreadable.
  if (kind == "message") return PeerPurpose::kMessage;
  if (kind == "group-key") return PeerPurpose::kGroupKeyWrap;
  // Cut to 64 bytes so that a caller's overlong value does not fill the error: of a 1,000-byte
  // kind, the first 64 are shown.
  return err(ErrorCode::kInvalidArgument, "unknown ciphertext kind for a peer: " + kind.substr(0, 64));
}

Status group_kind(const std::string& kind) {
  if (kind == "group-message") return ok_status();
  return err(ErrorCode::kInvalidArgument, "unknown ciphertext kind for a group: " + kind.substr(0, 64));
}

Status at_rest_kind(const std::string& kind) {
  // The same word is accepted by peer_kind; the first field of the Binding, "at-rest" or "peer",
  // keeps the two uses distinct.
  if (kind == "group-key") return ok_status();
  return err(ErrorCode::kInvalidArgument, "unknown ciphertext kind at rest: " + kind.substr(0, 64));
}

// Ciphertexts without an id would all share one binding and could stand in for each other, so both
// sealing and opening refuse an empty id. `key` only names the argument in the error.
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
    // The order is sender, then recipient. When A seals message m1 for B, the fields are "peer",
    // "message", A, B, m1, and decrypt_from_peer has to arrive at the same five.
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
    // Decided before kind, messageId and senderPeerId are read, since format 0 has no binding to
    // hold them against. fromStore matters on this path only; newer ciphertexts are opened by
    // their binding wherever they come from.
    if (parsed->format == 0) {
      if (!args.boolean("fromStore")) return err(ErrorCode::kCrypto, kLegacyRefused);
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
    // The local id is allowed too, so that users can open messages they sent themselves.
    if (sender != local && sender != remote_id)
      return err(ErrorCode::kInvalidArgument, "senderPeerId must be the local or the remote PeerId");
    // Rebuilds the direction used when sealing. On B's side, with A as the remote, sender A gives
    // recipient B; on A's side, for the same message, sender A is local and the recipient is the
    // remote, again B.
    const std::string recipient = sender == remote_id ? local : remote_id;
    const std::string kind = args.text("kind");
    const Binding binding{"peer", kind, sender, recipient, message_id};
    auto plain = open_from_peer(id.x25519_secret, *remote, *purpose, binding, parsed->bytes);
    if (!plain) return plain.failure();
    return utf8_text(std::move(plain).value());
  });
}

// The key is handed to the caller and kept nowhere here. Its 32 random bytes become 64 hex digits,
// the form that keyHex takes in the group commands.
Result<Json> generate_group_key(const Args&, Context&) {
  Key key;
  randombytes_buf(key.data(), key.size());
  return Json(to_hex(key.bytes));
}

namespace {

Status group_key(const Args& args, Key& key) {
  auto bytes = decode_key(args.text("keyHex"), "invalid key hex: ", "key must be 32 bytes");
  if (!bytes) return bytes.failure();
  key.bytes = *bytes;
  // `key` now has its own copy, so the temporary array is wiped. On failure `key` is left unfilled
  // and must not be used.
  sodium_memzero(bytes->data(), bytes->size());
  return ok_status();
}

}  // namespace

namespace {

// The group's message subkey and the binding of one group ciphertext.
struct GroupCall {
  // Filled last by group_call, so it is usable only after that has returned success.
  Key key;
  std::string kind, group_id, sender, message_id;
};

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
  // Messages are sealed under this subkey and not under the raw key. The group id goes into the
  // derivation, which ties the subkey to one group.
  derive_group_message_key(raw.span(), call.group_id, call.key);
  return ok_status();
}

// The group id takes the place a peer's id has as recipient. Encrypting and decrypting both build
// their Binding here, which keeps the field order the same: a ciphertext sealed as message m1 does
// not open when the caller passes m2.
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
  // Decoded up front because format 0 is opened with the raw key itself. The newer format goes
  // through group_call, which decodes the key again to derive the subkey.
  Key raw;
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
  TW_TRY(group_call(args, call));
  auto plain = open_bound(call.key.span(), associated_data(binding_of(call)), parsed->bytes);
  if (!plain) return plain.failure();
  return utf8_text(std::move(plain).value());
}

namespace {

// Hands back both strings for the caller's Binding. On an error they may be partly filled and are
// not to be used.
Status at_rest_binding(const Args& args, std::string& kind, std::string& record_id) {
  kind = args.text("kind");
  TW_TRY(at_rest_kind(kind));
  record_id = args.text("recordId");
  return nonempty_id(record_id, "recordId");
}

}  // namespace

Result<Json> encrypt_at_rest(const Args& args, Context& ctx) {
  return with_identity(ctx, [&](const Identity& id) -> Result<Json> {
    auto plain = decode(args.text("plaintextHex"), "invalid plaintext hex: ");
    if (!plain) return plain.failure();
    std::string kind, record_id;
    // Written out instead of using TW_TRY, which would return at once and leave the decoded
    // plaintext in memory.
    if (auto bound = at_rest_binding(args, kind, record_id); !bound) {
      sodium_memzero(plain->data(), plain->size());
      return bound.failure();
    }
    Key key;
    // The key comes from the identity's X25519 secret, so a record can be opened only under the
    // identity that sealed it.
    derive_at_rest_key(id.x25519_secret, key);
    auto sealed = seal_bound(key.span(), associated_data({"at-rest", kind, "", "", record_id}), *plain);
    // Wiped before the result is tested, so that success and failure are both covered.
    sodium_memzero(plain->data(), plain->size());
    if (!sealed) return sealed.failure();
    return Json(ciphertext_text(*sealed));
  });
}

Result<Json> decrypt_at_rest(const Args& args, Context& ctx) {
  return with_identity(ctx, [&](const Identity& id) -> Result<Json> {
    // Kept in a variable because the fallback for a stored group key returns this very text.
    const std::string text = args.text("ciphertextHex");
    auto parsed = parse_ciphertext_text(text);
    if (!parsed) return parsed.failure();
    // Holds an error until one of the two branches assigns the real result.
    Result<Bytes> plain = err("");
    if (parsed->format == 0) {
      // Only ever stored here, so format 0 is always read.
      Key key;
      legacy_at_rest_key(id.x25519_secret, key);
      // Decryption is tried first and the fallback below only if it fails. A key of 32 bytes is 64
      // hex digits, so failed text of any other length is reported as a decryption error.
      plain = decrypt_with_key(key.span(), parsed->bytes);
      // A group key stored before at-rest encryption: 64 hex digits, given
      // back exactly as passed (letter case kept) for the caller to re-store.
      if (!plain && text.size() == 64) return Json(text);
    } else {
      std::string kind, record_id;
      TW_TRY(at_rest_binding(args, kind, record_id));
      Key key;
      derive_at_rest_key(id.x25519_secret, key);
      // The fields must match those encrypt_at_rest sealed with; a ciphertext moved to another
      // recordId fails to open.
      plain = open_bound(key.span(), associated_data({"at-rest", kind, "", "", record_id}), parsed->bytes);
    }
    if (!plain) return plain.failure();
    // Returned as hex, the form encrypt_at_rest takes its plaintext in. No UTF-8 test is needed,
    // as the content is bytes and not text.
    Json hex = to_hex(*plain);
    sodium_memzero(plain->data(), plain->size());
    return hex;
  });
}

}  // namespace tarnwick::crypto::commands
