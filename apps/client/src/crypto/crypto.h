// The cryptographic core (module `crypto`): HKDF-SHA256 (RFC 5869)
// over libsodium's HMAC-SHA256 (Debian 12's libsodium 1.0.18 has no
// crypto_kdf_hkdf_sha256), the key derivations, and the ciphertext formats
// shared by peer, group and at-rest encryption (ChaCha20-Poly1305, RFC 8439,
// IETF variant with a 12-byte nonce): format 1, bound to its context (below),
// which is all the program writes, and format 0, readable for stored rows.
// Every intermediate secret (shared secrets, derived keys, PRKs) is wiped with
// `sodium_memzero` before it goes out of scope.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tarnwick::crypto {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = crypto_aead_chacha20poly1305_IETF_NPUBBYTES;  // 12
inline constexpr std::size_t kTagBytes = crypto_aead_chacha20poly1305_IETF_ABYTES;       // 16

// The encryption label of format 0: the first 13 bytes of the shared peer
// key's HKDF info (label || lower PeerId || ":" || higher PeerId). It MUST
// NEVER CHANGE: stored rows of format 0 are opened with that key.
inline constexpr std::string_view kEncryptionLabel = "tarnwick-e2e:";
static_assert(kEncryptionLabel.size() == 13 && kEncryptionLabel.back() == ':');

// Domain separation of relay login signatures (command `sign_relay_challenge`).
// The signed message is exactly
//
//   the 21 ASCII bytes "tarnwick-relay-login:" || the decoded nonce bytes
//
// (no separator, no length prefix, no terminating NUL); the relay must verify
// the Ed25519 signature over these same bytes under the registering PeerId.
// Why: a bare signature over relay-chosen bytes is a signing oracle. Without
// the prefix a malicious relay could send an X25519 public key of its own as
// the "nonce" and obtain the signature that binds that key to our PeerId in a
// key exchange (`sign_key_exchange` once signed the bare 32-byte X25519
// key), and so impersonate us to our peers. With the prefix every login
// signature covers a message that starts with these 21 bytes; the only login
// message that is 32 bytes long is the prefix followed by 11 relay-chosen
// bytes, a curve point whose secret scalar nobody knows, so it cannot serve as
// a usable key exchange. Changing the value breaks every relay login: relay
// and client must change it together.
inline constexpr std::string_view kRelayLoginPrefix = "tarnwick-relay-login:";
// Domain separation of the proof between devices of one identity (commands
// `sign_device_proof` and `verify_device_proof`): the signed message is
// exactly these 22 ASCII bytes followed by the engine's proof text, so a
// device proof is never a relay login or a key exchange, nor one of them a
// device proof. Changing it breaks linking with devices of older versions.
inline constexpr std::string_view kDeviceProofPrefix = "tarnwick-device-proof:";
// Domain separation of the proof that opens every peer link (commands
// `sign_link_proof` and `verify_link_proof`): the signed message is exactly
// these 20 ASCII bytes followed by the engine's transcript of the link (both
// PeerIds and device ids, the sender's X25519 key, both nonces and both DTLS
// fingerprints), so a link proof is never a relay login, a device proof or a
// key exchange, nor one of them a link proof. Changing it breaks linking with
// peers of older versions.
inline constexpr std::string_view kLinkProofPrefix = "tarnwick-link-proof:";
// Domain separation of the bare key-exchange signature (`sign_key_exchange`,
// `verify_key_exchange`): kept for the command catalogue, no longer what a link
// is proven with; with its own prefix it can never stand in for another message.
inline constexpr std::string_view kKeyExchangePrefix = "tarnwick-key-exchange:";
// The bounds on a device or link proof text (in decoded bytes).
inline constexpr std::size_t kDeviceProofMinBytes = 1;
inline constexpr std::size_t kDeviceProofMaxBytes = 4096;
// The bounds on a relay nonce (in decoded bytes); our relay sends 32.
inline constexpr std::size_t kRelayNonceMinBytes = 1;
inline constexpr std::size_t kRelayNonceMaxBytes = 1024;

// A fixed-size secret that wipes itself when it goes out of scope.
template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> bytes{};
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { sodium_memzero(bytes.data(), bytes.size()); }
  std::uint8_t* data() { return bytes.data(); }
  const std::uint8_t* data() const { return bytes.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<const std::uint8_t, N> span() const { return bytes; }
};

using Key = Secret<kKeyBytes>;

// ---- Bound ciphertexts --------------------------------------------------
//
// Every ciphertext the program writes is in format 1, as text:
//
//   "v1:" || hex(nonce (12 random bytes) || ChaCha20-Poly1305 ciphertext || tag (16))
//
// sealed under a key derived for one purpose (and, between peers, for one
// direction), with associated data naming what the ciphertext is:
//
//   "tarnwick-aad:v1" || field(scheme) || field(kind) || field(sender)
//                     || field(recipient) || field(id)
//
// where field(x) is the 4-byte big-endian length of x followed by x, scheme
// is "peer", "group" or "at-rest", and recipient is the peer or the group.
// A ciphertext opened under any other sender, recipient, id, kind or scheme
// fails, so it can be neither replayed under a new id, reflected to its
// writer, used as the body of another message's edit, nor moved between
// purposes. The text of a format-0 ciphertext (the earlier one: bare hex,
// empty associated data, one key for both directions) is all hex digits, so
// the "v1:" prefix, whose "v" is no hex digit, tells the two apart.
inline constexpr std::string_view kCiphertextPrefix = "v1:";
inline constexpr std::string_view kAadLabel = "tarnwick-aad:v1";
// HKDF info labels. Changing any of them makes every stored or sent
// ciphertext of its purpose unreadable.
inline constexpr std::string_view kPeerKeyLabel = "tarnwick-peer-key:v1";
inline constexpr std::string_view kGroupKeyLabel = "tarnwick-group-key:v1";
inline constexpr std::string_view kAtRestKeyLabel = "tarnwick-at-rest-key:v1";

// What a ciphertext is bound to (every field goes into the associated data).
struct Binding {
  std::string_view scheme;     // "peer", "group" or "at-rest"
  std::string_view kind;       // "message", "group-key", "group-message"
  std::string_view sender;     // PeerId of the writer ("" at rest)
  std::string_view recipient;  // PeerId, group id ("" at rest)
  std::string_view id;         // message id, group key id, record id
};

// The subkeys a peer pair derives: one per direction for messages, one per
// direction for wrapping group keys.
enum class PeerPurpose { kMessage, kGroupKeyWrap };

// The fields of `binding` behind kAadLabel (layout above).
Bytes associated_data(const Binding& binding);

// field(part) for each part, in order (4-byte big-endian length, then bytes).
void append_fields(Bytes& out, std::initializer_list<std::string_view> parts);

// HKDF-SHA256, no salt, over the X25519 shared secret, with info
// kPeerKeyLabel || field(purpose) || field(sender) || field(recipient), where
// purpose is "message" or "group-key-wrap". Not symmetric: the key A uses to
// write to B differs from the one B uses to write to A.
void derive_direction_key(std::span<const std::uint8_t, 32> shared_secret, PeerPurpose purpose, std::string_view sender,
                          std::string_view recipient, Key& out);

// HKDF-SHA256, no salt, over the 32-byte group key, with info
// kGroupKeyLabel || field("group-message") || field(group id).
void derive_group_message_key(std::span<const std::uint8_t, 32> group_key, std::string_view group_id, Key& out);

// HKDF-SHA256, no salt, over the local X25519 static secret, with info
// kAtRestKeyLabel: a key of its own, not one the peer keys could ever equal.
void derive_at_rest_key(std::span<const std::uint8_t, 32> x25519_secret, Key& out);

// The format-0 at-rest key (SHA-256 of the X25519 secret), for reading
// what was stored before format 1; nothing new is sealed with it.
void legacy_at_rest_key(std::span<const std::uint8_t, 32> x25519_secret, Key& out);

// The cipher with associated data: nonce || ciphertext || tag, and back.
// Errors as for encrypt_with_key / decrypt_with_key.
Result<Bytes> seal_bound(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> aad,
                         std::span<const std::uint8_t> plaintext);
Result<Bytes> open_bound(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> aad,
                         std::span<const std::uint8_t> ciphertext);

// X25519 then derive_direction_key then seal/open under the binding's
// associated data. `sender` and `recipient` name the direction.
Result<Bytes> seal_for_peer(std::span<const std::uint8_t, 32> local_secret,
                            std::span<const std::uint8_t, 32> remote_public, PeerPurpose purpose,
                            const Binding& binding, std::span<const std::uint8_t> plaintext);
Result<Bytes> open_from_peer(std::span<const std::uint8_t, 32> local_secret,
                             std::span<const std::uint8_t, 32> remote_public, PeerPurpose purpose,
                             const Binding& binding, std::span<const std::uint8_t> ciphertext);

// A ciphertext text taken apart: its format (0 or 1) and its bytes.
struct ParsedCiphertext {
  int format = 0;
  Bytes bytes;
};

// "v1:" + lower-case hex of `sealed`.
std::string ciphertext_text(std::span<const std::uint8_t> sealed);

// Format 1 for "v1:" + hex, format 0 for bare hex (either case). Errors:
// "unsupported ciphertext format: " + the prefix (another "v<n>:"), or
// "invalid ciphertext hex: " + the decoder's description.
Result<ParsedCiphertext> parse_ciphertext_text(std::string_view text);

// HKDF-SHA256, RFC 5869. An empty `salt` means 32 zero bytes (as the RFC
// says). `length` must be at most 255 * 32; longer requests return an empty
// vector. The intermediate PRK and T(i) blocks are wiped.
Bytes hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                  std::span<const std::uint8_t> info, std::size_t length);
// The extract step alone (for the RFC's PRK test values).
std::array<std::uint8_t, 32> hkdf_sha256_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);

// The HKDF info of the peer key for the pair (id_a, id_b): the encryption
// label, the PeerId that sorts first in byte order, ":", the other one.
Bytes peer_key_info(std::string_view id_a, std::string_view id_b);

// The 32-byte peer key: HKDF-SHA256 with no salt over the X25519 shared secret
// with `peer_key_info(id_a, id_b)`. Symmetric in (id_a, id_b).
void derive_key(std::span<const std::uint8_t, 32> shared_secret, std::string_view id_a, std::string_view id_b,
                Key& out);

// Format 0 (reading stored rows, and tests that make them): X25519 then
// `derive_key` then the cipher with empty associated data. `local_secret` is the unclamped
// X25519 static secret (the function clamps). Errors: "encrypt failed: " or
// "decrypt failed: " + a description, "ciphertext too short (missing nonce)".
// A remote key of small order (the shared secret would be all zeros) is
// refused with the same prefixes rather than used with a predictable key.
Result<Bytes> encrypt(std::span<const std::uint8_t, 32> local_secret, std::span<const std::uint8_t, 32> remote_public,
                      std::string_view id_a, std::string_view id_b, std::span<const std::uint8_t> plaintext);
Result<Bytes> decrypt(std::span<const std::uint8_t, 32> local_secret, std::span<const std::uint8_t, 32> remote_public,
                      std::string_view id_a, std::string_view id_b, std::span<const std::uint8_t> ciphertext);

// The cipher alone, with a fresh random nonce / with the nonce in front.
Result<Bytes> encrypt_with_key(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> plaintext);
Result<Bytes> decrypt_with_key(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> ciphertext);

// The AEAD primitive beneath `encrypt_with_key`: ciphertext || tag for the
// given nonce and associated data (exposed for the RFC 8439 vectors).
Bytes aead_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, kNonceBytes> nonce,
                std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext);

// SHA-256 of `data` (the at-rest key and the identity verifier use it).
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);

// The bytes a signature of one purpose covers: its prefix (kRelayLoginPrefix,
// kDeviceProofPrefix, kLinkProofPrefix, kKeyExchangePrefix, the group ones)
// followed by the text, with no separator.
Bytes prefixed_message(std::string_view prefix, std::span<const std::uint8_t> text);

// True when `bytes` decompress to a point of the Edwards curve (any order,
// non-canonical y accepted), the check RFC 8032 verification starts with.
bool is_edwards_point(std::span<const std::uint8_t, 32> bytes);

// nullopt when `text` is well-formed UTF-8, else a description such as
// "invalid byte 0xff at index 3" or "incomplete sequence at index 7".
std::optional<std::string> utf8_error(std::span<const std::uint8_t> text);

}  // namespace tarnwick::crypto
