// The unlocked identity: the Ed25519 signing pair (whose public key is the
// PeerId) and the X25519 key-agreement pair. Secrets are wiped on destruction.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>

namespace tarnwick::identity {

struct Identity {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> ed25519_public{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> ed25519_secret{};
  std::array<std::uint8_t, crypto_box_PUBLICKEYBYTES> x25519_public{};
  std::array<std::uint8_t, crypto_box_SECRETKEYBYTES> x25519_secret{};

  Identity() = default;
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  ~Identity() {
    sodium_memzero(ed25519_secret.data(), ed25519_secret.size());
    sodium_memzero(x25519_secret.data(), x25519_secret.size());
  }
};

}  // namespace tarnwick::identity
