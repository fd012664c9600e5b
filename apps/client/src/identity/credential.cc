#include "identity/credential.h"

#include <cstring>
#include <limits>
#include <string>

#include "util/hex.h"

namespace tarnwick::identity {

std::unique_ptr<Identity> Identity::from_secret_bytes(std::span<const std::uint8_t, 32> seed) {
  auto id = std::make_unique<Identity>();
  // RFC 8032 key generation with the seed as the private key.
  crypto_sign_seed_keypair(id->ed25519_public.data(), id->ed25519_secret.data(), seed.data());
  // X25519 secret: the first half of SHA-512(seed), unclamped.
  crypto::Secret<crypto_hash_sha512_BYTES> hash;
  crypto_hash_sha512(hash.data(), seed.data(), seed.size());
  std::copy(hash.bytes.begin(), hash.bytes.begin() + 32, id->x25519_secret.begin());
  // The stored secret can stay unclamped: crypto_scalarmult_base clamps its own copy of the
  // scalar.
  crypto_scalarmult_base(id->x25519_public.data(), id->x25519_secret.data());
  return id;
}

std::string Identity::public_key_hex() const { return to_hex(ed25519_public); }

namespace credential {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Status argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                std::span<std::uint8_t, 32> out) {
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // libargon2 keeps lengths in 32 bits: 4294967295 bytes pass here, one more is refused and `out`
  // stays untouched.
  if (password.size() > kMax) return err(argon2_error_message(ARGON2_PWD_TOO_LONG));
  if (salt.size() > kMax) return err(argon2_error_message(ARGON2_SALT_TOO_LONG));
  const int rc = argon2_hash(kArgon2TimeCost, kArgon2MemoryKiB, kArgon2Lanes, password.data(),
                             static_cast<std::size_t>(password.size()), salt.data(), salt.size(), out.data(),
                             out.size(), nullptr, 0, kArgon2Type, kArgon2Version);
  if (rc != ARGON2_OK) {
    sodium_memzero(out.data(), out.size());
    return err(argon2_error_message(rc));
  }
  return ok_status();
}

std::vector<std::uint8_t> identity_salt(std::string_view username) {
  std::vector<std::uint8_t> salt(kIdentityLabel.size() + username.size());
  std::memcpy(salt.data(), kIdentityLabel.data(), kIdentityLabel.size());
  // An empty view may hold a null pointer, which memcpy must not get even for zero bytes. The
  // label alone still exceeds libargon2's 8-byte minimum salt.
  if (!username.empty()) std::memcpy(salt.data() + kIdentityLabel.size(), username.data(), username.size());
  return salt;
}

Result<std::unique_ptr<Identity>> derive_identity(std::string_view username, std::string_view password) {
  Seed seed;
  if (auto done = argon2id(as_bytes(password), identity_salt(username), seed.bytes); !done) {
    return wrap("argon2 derive failed: ", done);
  }
  return Identity::from_secret_bytes(seed.span());
}

Result<std::vector<std::uint8_t>> encrypt_key(std::span<const std::uint8_t, 32> seed, std::string_view password) {
  std::array<std::uint8_t, kKeyFileSaltBytes> salt{};
  randombytes_buf(salt.data(), salt.size());
  crypto::Key key;
  if (auto done = argon2id(as_bytes(password), salt, key.bytes); !done) {
    return wrap("argon2 key derive failed: ", done);
  }
  auto sealed = crypto::encrypt_with_key(key.span(), seed);  // nonce || ciphertext || tag
  if (!sealed) {
    // encrypt_with_key says "encrypt failed: <why>"; keep the description.
    const std::string& text = sealed.error();
    const auto colon = text.find(": ");
    return err("encrypt key failed: " + (colon == std::string::npos ? text : text.substr(colon + 2)));
  }
  std::vector<std::uint8_t> blob(salt.begin(), salt.end());
  blob.insert(blob.end(), sealed->begin(), sealed->end());
  return blob;
}

Status decrypt_key(std::span<const std::uint8_t> blob, std::string_view password, Seed& seed) {
  if (blob.size() <= 27) return err("encrypted key blob too short");
  crypto::Key key;
  if (auto done = argon2id(as_bytes(password), blob.first(kKeyFileSaltBytes), key.bytes); !done) {
    return wrap("argon2 key derive failed: ", done);
  }
  auto opened = crypto::decrypt_with_key(key.span(), blob.subspan(kKeyFileSaltBytes));
  if (!opened) return err(ErrorCode::kWrongCredentials, "wrong password or corrupted key file");
  std::vector<std::uint8_t>& plain = *opened;
  Status result = ok_status();
  if (plain.size() != seed.size()) {
    result = err("decrypted key has wrong length");
  } else {
    std::copy(plain.begin(), plain.end(), seed.bytes.begin());
  }
  sodium_memzero(plain.data(), plain.size());
  return result;
}

}  // namespace credential
}  // namespace tarnwick::identity
