// The identity's Ed25519 signatures over a text behind a purpose prefix. Every
// kind of signed text (a relay login, a device or link proof, a key exchange,
// a group message or state) has a prefix of its own, so that a signature made
// for one purpose never verifies for another, whatever bytes a caller
// chooses. One helper signs and verifies them all; each command only names
// its purpose.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/commands.h"

namespace tarnwick::crypto {

// One purpose: its prefix and what its texts may be. Error texts use `hex_error`
// for a text that is not hex, and "invalid <name>: empty" or "invalid <name>:
// N bytes, more than M" for one out of bounds.
struct SignedPurpose {
  std::string_view prefix;
  const char* hex_error;  // "invalid message hex: "
  const char* name;       // "message"
  std::size_t min_bytes;
  std::size_t max_bytes;
  // When set, a text has exactly `max_bytes` (a key): signing another length
  // fails with this text, and verifying one answers false.
  const char* exact_length_error = nullptr;
};

// The Ed25519 signature, by the unlocked identity, over `purpose.prefix` ||
// decoded `text_hex`, as 128 lower-case hex digits. Errors: "No identity
// loaded", the lock error, then the text's errors (see SignedPurpose).
Result<Json> sign_prefixed(const SignedPurpose& purpose, const std::string& text_hex, bridge::Context& ctx);

// True when `signature_hex` is a valid Ed25519 signature (RFC 8032, strict) by
// `public_key_hex` over `purpose.prefix` || decoded `text_hex`, false for any
// other signature of the right length. Errors, in this order: "invalid
// ed25519 public key hex: ", "ed25519 public key must be 32 bytes", "invalid
// ed25519 public key: not a point of the Edwards curve", the text's errors,
// "invalid signature hex: ", "signature must be 64 bytes". Takes no lock.
Result<Json> verify_prefixed(const SignedPurpose& purpose, const std::string& public_key_hex,
                             const std::string& text_hex, const std::string& signature_hex);

}  // namespace tarnwick::crypto
