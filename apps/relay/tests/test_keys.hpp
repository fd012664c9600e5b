// Ed25519 identities for tests, made with libsodium.
#pragma once
#include <sodium.h>

#include <string>
#include <vector>

#include "crypto.hpp"
#include "protocol.hpp"

namespace relay::testing {

struct identity {
  crypto::key_pair kp = crypto::key_pair::generate();
  std::string id() const { return kp.public_hex(); }
  // Answers a login challenge as the client's sign_relay_challenge does.
  std::string sign_nonce(const std::string& nonce_hex) const {
    return kp.sign_hex(protocol::login_message(*crypto::from_hex(nonce_hex)));
  }
  // A signature over the bare nonce: what a key-exchange signature of the
  // same bytes would be, which must not log anyone in.
  std::string sign_bare_nonce(const std::string& nonce_hex) const { return kp.sign_hex(*crypto::from_hex(nonce_hex)); }
};

inline void init_sodium() { crypto::init(); }

}  // namespace relay::testing
