// The cryptographic core (module `crypto`): HKDF-SHA256 (RFC 5869)
// over libsodium's HMAC-SHA256, the peer key derivation, and the one
// ciphertext format shared by peer, group and at-rest encryption:
//
//   nonce (12 random bytes) || ChaCha20-Poly1305 ciphertext || tag (16)
//
// with empty associated data (RFC 8439, IETF variant with a 12-byte nonce).
// Every intermediate secret (shared secrets, derived keys, PRKs) is wiped with
// `sodium_memzero` before it goes out of scope.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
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

// The encryption label: the first 13 bytes of every peer key's HKDF info
// (label || lower PeerId || ":" || higher PeerId). It MUST NEVER CHANGE: every
// peer has to derive the same key, so a different value makes every existing
// client unable to read the new one and the other way round.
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

// X25519 then `derive_key` then the cipher. `local_secret` is the unclamped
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

// The bytes a relay login signs: `kRelayLoginPrefix` followed by `nonce`.
Bytes relay_login_message(std::span<const std::uint8_t> nonce);

// The bytes a device proof signs: `kDeviceProofPrefix` followed by `text`.
Bytes device_proof_message(std::span<const std::uint8_t> text);

// The bytes a link proof signs: `kLinkProofPrefix` followed by `text`.
Bytes link_proof_message(std::span<const std::uint8_t> text);

// The bytes a key exchange signs: `kKeyExchangePrefix` followed by the 32-byte key.
Bytes key_exchange_message(std::span<const std::uint8_t> key);

// True when `bytes` decompress to a point of the Edwards curve (any order,
// non-canonical y accepted), the check RFC 8032 verification starts with.
bool is_edwards_point(std::span<const std::uint8_t, 32> bytes);

// nullopt when `text` is well-formed UTF-8, else a description such as
// "invalid byte 0xff at index 3" or "incomplete sequence at index 7".
std::optional<std::string> utf8_error(std::span<const std::uint8_t> text);

}  // namespace tarnwick::crypto
