// minisign public keys and signatures (https://jedisct1.github.io/minisign/),
// as used to sign releases.
//
// Public-key file:
//   untrusted comment: <text>
//   base64("Ed" || key id (8) || Ed25519 public key (32))
// Signature file:
//   untrusted comment: <text>
//   base64(algorithm (2) || key id (8) || Ed25519 signature (64))
//   trusted comment: <text>
//   base64(Ed25519 signature over (signature (64) || trusted comment text))
// The algorithm is "Ed" (the signature covers the file itself) or "ED" (it
// covers the file's BLAKE2b-512 hash, the default since minisign 0.10).
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tarnwick::host::minisign {

inline constexpr std::size_t kAlgorithmBytes = 2;
inline constexpr std::size_t kKeyIdBytes = 8;
inline constexpr std::size_t kPublicKeyBytes = crypto_sign_PUBLICKEYBYTES;
inline constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;
inline constexpr std::size_t kPrehashBytes = crypto_generichash_BYTES_MAX;  // BLAKE2b-512
// The decoded key line and signature line.
inline constexpr std::size_t kKeyLineBytes = kAlgorithmBytes + kKeyIdBytes + kPublicKeyBytes;
inline constexpr std::size_t kSignatureLineBytes = kAlgorithmBytes + kKeyIdBytes + kSignatureBytes;
// minisign's own bound on the trusted comment.
inline constexpr std::size_t kMaxTrustedCommentBytes = 1024;

using KeyId = std::array<std::uint8_t, kKeyIdBytes>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, kPublicKeyBytes> key{};
};

struct Signature {
  bool prehashed = false;  // "ED"
  KeyId key_id{};
  std::array<std::uint8_t, kSignatureBytes> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, kSignatureBytes> global_signature{};
};

// Parses a public key given as the two-line key file or as its key line
// alone. Errors: "invalid public key: ..." naming what is wrong.
[[nodiscard]] Result<PublicKey> parse_public_key(std::string_view text);

// Parses the four-line signature file (line ends "\n" or "\r\n").
// Errors: "invalid signature: ..." naming what is wrong.
[[nodiscard]] Result<Signature> parse_signature(std::string_view text);

// Checks that `signature` was made over `data` by `key`: the key ids match,
// the signature over the file (or its hash) holds, and the global signature
// over the signature and trusted comment holds. Errors: "signature key id
// does not match the update key", "signature verification failed",
// "trusted comment verification failed".
[[nodiscard]] Status verify(const PublicKey& key, const Signature& signature, std::string_view data);

// Release feeds and build settings carry key and signature files either as
// their text or as the Base64 of that text. Returns the decoded text when
// `text` is Base64 of something starting with "untrusted comment:", else
// `text` unchanged (which the parsers above then judge).
std::string file_text(std::string_view text);

}  // namespace tarnwick::host::minisign
