// Identity derivation from credentials and the password-encrypted seed
// (module `identity::credential`). Argon2id runs through libargon2,
// because libsodium's crypto_pwhash takes only 16-byte salts while the
// identity salt is the 9-byte label followed by the username.
#pragma once

#include <argon2.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/crypto.h"
#include "identity/identity.h"
#include "util/result.h"

namespace tarnwick::identity::credential {

// The identity label: the first 9 bytes of every identity salt (label ||
// username). It MUST NEVER CHANGE: it decides which identity every username
// and password produce, so a new value would silently give every user a new
// PeerId and new keys on their next unlock ("Wrong password" against the
// stored verifier), and split users across installations.
inline constexpr std::string_view kIdentityLabel = "tarnwick:";
static_assert(kIdentityLabel.size() == 9 && kIdentityLabel.back() == ':');

// Argon2id parameters (RFC 9106), pinned, used for both derivations. They
// MUST NEVER CHANGE for the identity derivation either (same reason as the
// label); the known-answer test in credential_test.cc guards them.
inline constexpr argon2_type kArgon2Type = Argon2_id;
inline constexpr std::uint32_t kArgon2Version = ARGON2_VERSION_13;  // 0x13
inline constexpr std::uint32_t kArgon2MemoryKiB = 19456;            // 19 MiB
inline constexpr std::uint32_t kArgon2TimeCost = 2;                 // passes
inline constexpr std::uint32_t kArgon2Lanes = 1;                    // parallelism
inline constexpr std::size_t kArgon2OutputBytes = 32;               // no secret key, no associated data

// identity.key.enc: salt (16) || nonce (12) || ChaCha20-Poly1305(seed) with tag (48).
inline constexpr std::size_t kKeyFileSaltBytes = 16;
inline constexpr std::size_t kKeyFileHeaderBytes = kKeyFileSaltBytes + crypto::kNonceBytes;  // 28
inline constexpr std::size_t kKeyFileBytes = kKeyFileHeaderBytes + 32 + crypto::kTagBytes;   // 76

using Seed = crypto::Secret<32>;

// Argon2id(password, salt) with the parameters above into `out`. On failure
// returns libargon2's description, without a prefix.
Status argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                std::span<std::uint8_t, 32> out);

// The identity salt: kIdentityLabel followed by the username's bytes, as is.
std::vector<std::uint8_t> identity_salt(std::string_view username);

// Seed = Argon2id(password, label || username); the identity built from it.
// Error: "argon2 derive failed: " + description.
Result<std::unique_ptr<Identity>> derive_identity(std::string_view username, std::string_view password);

// The 76-byte key file for `seed` under `password`, with a fresh random salt
// and nonce. Errors: "argon2 key derive failed: ", "encrypt key failed: ".
Result<std::vector<std::uint8_t>> encrypt_key(std::span<const std::uint8_t, 32> seed, std::string_view password);

// Opens a key file into `seed`. Errors: "encrypted key blob too short" (27
// bytes or fewer), "argon2 key derive failed: " + description, "wrong
// password or corrupted key file", "decrypted key has wrong length".
Status decrypt_key(std::span<const std::uint8_t> blob, std::string_view password, Seed& seed);

}  // namespace tarnwick::identity::credential
