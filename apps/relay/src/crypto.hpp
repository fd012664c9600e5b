// Ed25519, random nonces, hex, the relay's own key file and TURN REST credentials.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay::crypto {

// Must be called once before anything else here (idempotent).
void init();

std::string to_hex(const unsigned char* data, std::size_t len);
// Decodes hex of either case; nullopt on odd length or a non-hex character.
std::optional<std::vector<unsigned char>> from_hex(std::string_view hex);

// Fresh random bytes as lower-case hex.
std::string random_hex(std::size_t bytes);

// A PeerId: 64 lower-case hex characters encoding a valid Ed25519 public key.
bool is_valid_peer_id(std::string_view peer_id);

// Verifies `signature_hex` (128 hex characters) over `message` under the key `public_key_hex`.
bool verify(std::string_view public_key_hex, const std::vector<unsigned char>& message, std::string_view signature_hex);

struct key_pair {
  std::array<unsigned char, 32> public_key{};
  std::array<unsigned char, 64> secret_key{};
  key_pair() = default;
  key_pair(const key_pair&) = default;
  key_pair& operator=(const key_pair&) = default;
  ~key_pair();  // wipes the secret key
  std::string public_hex() const;
  // Signature as 128 lower-case hex characters.
  std::string sign_hex(const std::vector<unsigned char>& message) const;
  static key_pair generate();
  static key_pair from_seed(const std::array<unsigned char, 32>& seed);
};

// Loads the relay key from `path` (64 hex characters of the 32-byte seed, surrounding
// whitespace ignored). When the file does not exist and `create` is set, a new key is
// generated and written with mode 0600. Throws std::runtime_error on failure.
key_pair load_or_create_key(const std::string& path, bool create);

// coturn's TURN REST API: username "<expiry>:<peer>", credential base64(HMAC-SHA1(secret, username)).
std::string turn_credential(std::string_view secret, std::string_view username);

}  // namespace relay::crypto
