// The unlocked identity: the Ed25519 signing pair, whose public
// key is the PeerId, and the X25519 key-agreement pair, all from one 32-byte
// seed. Secrets are wiped on destruction; an Identity is never copied.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tarnwick::identity {

struct Identity {
  // Ed25519 verifying key (compressed point); its lower-case hex is the PeerId.
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> ed25519_public{};
  // libsodium's signing key: the 32-byte seed followed by the public key.
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> ed25519_secret{};
  // X25519(x25519_secret, 9); equals the Montgomery form of ed25519_public.
  std::array<std::uint8_t, crypto_box_PUBLICKEYBYTES> x25519_public{};
  // The first 32 bytes of SHA-512(seed), kept unclamped (X25519 clamps on
  // use). The at-rest key is SHA-256 of exactly these bytes, so they must not
  // be replaced by libsodium's clamped conversion.
  std::array<std::uint8_t, crypto_box_SECRETKEYBYTES> x25519_secret{};

  Identity() = default;
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  ~Identity() {
    sodium_memzero(ed25519_secret.data(), ed25519_secret.size());
    sodium_memzero(x25519_secret.data(), x25519_secret.size());
  }

  // Builds the identity from a seed (RFC 8032 key generation; X25519 secret
  // = first half of SHA-512(seed), unclamped). Cannot fail.
  static std::unique_ptr<Identity> from_secret_bytes(std::span<const std::uint8_t, 32> seed);

  // The PeerId: 64 lower-case hex digits of the verifying key.
  std::string public_key_hex() const;
};

}  // namespace tarnwick::identity
