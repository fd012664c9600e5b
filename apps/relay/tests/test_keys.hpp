// Ed25519 identities for tests, made with libsodium.
#pragma once
#include "crypto.hpp"

#include <sodium.h>

#include <string>
#include <vector>

namespace relay::testing {

struct identity {
  crypto::key_pair kp = crypto::key_pair::generate();
  std::string id() const { return kp.public_hex(); }
  // Signs the hex-decoded nonce, as the client's sign_key_exchange does.
  std::string sign_nonce(const std::string& nonce_hex) const {
    return kp.sign_hex(*crypto::from_hex(nonce_hex));
  }
};

inline void init_sodium() { crypto::init(); }

}  // namespace relay::testing
