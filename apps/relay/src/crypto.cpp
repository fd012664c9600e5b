/*
 * Wraps libsodium for keys, signatures and randomness and OpenSSL for the TURN password, with hex
 * strings as the outer form of keys and signatures. init must have succeeded before the rest is
 * used. libsodium reads fixed-size buffers through bare pointers, so the functions that take hex
 * check lengths before they pass data on. load_or_create_key stores only the 32-byte seed, from
 * which from_seed derives the same key pair each time.
 */
#include "crypto.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace relay::crypto {

void init() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
}

// The high half of each byte comes first, so 0x4f becomes "4f".
std::string to_hex(const unsigned char* data, std::size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (std::size_t i = 0; i < len; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0x0f]);
  }
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Empty input yields an empty vector and not nullopt, so a caller that needs a certain length has
// to check the size as well.
std::optional<std::vector<unsigned char>> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<unsigned char> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<unsigned char>((hi << 4) | lo);
  }
  return out;
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  randombytes_buf(buf.data(), buf.size());
  return to_hex(buf.data(), buf.size());
}

// Upper case is refused so that a key has a single spelling and ids can be compared as strings.
// The length check also guarantees the 32 bytes that the point check reads.
bool is_valid_peer_id(std::string_view peer_id) {
  if (peer_id.size() != 64) return false;
  for (char c : peer_id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  const auto bytes = from_hex(peer_id);
  return bytes && crypto_core_ed25519_is_valid_point(bytes->data()) == 1;
}

bool verify(std::string_view public_key_hex, const std::vector<unsigned char>& message,
            std::string_view signature_hex) {
  // crypto_sign_verify_detached takes no signature length, so a shorter one would be read past its
  // end. 128 hex characters decode to the 64 bytes it needs.
  if (signature_hex.size() != 2 * crypto_sign_BYTES) return false;
  const auto key = from_hex(public_key_hex);
  const auto sig = from_hex(signature_hex);
  if (!key || !sig || key->size() != crypto_sign_PUBLICKEYBYTES) return false;
  return crypto_sign_verify_detached(sig->data(), message.data(), message.size(), key->data()) == 0;
}

// sodium_memzero is used because a plain memset on a dying object may be optimised away. Each copy
// of a key pair wipes its own array.
key_pair::~key_pair() { sodium_memzero(secret_key.data(), secret_key.size()); }

std::string key_pair::public_hex() const { return to_hex(public_key.data(), public_key.size()); }

std::string key_pair::sign_hex(const std::vector<unsigned char>& message) const {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, message.data(), message.size(), secret_key.data());
  return to_hex(sig, sizeof sig);
}

key_pair key_pair::generate() {
  key_pair kp;
  crypto_sign_keypair(kp.public_key.data(), kp.secret_key.data());
  return kp;
}

key_pair key_pair::from_seed(const std::array<unsigned char, 32>& seed) {
  key_pair kp;
  crypto_sign_seed_keypair(kp.public_key.data(), kp.secret_key.data(), seed.data());
  return kp;
}

key_pair load_or_create_key(const std::string& path, bool create) {
  std::ifstream in(path);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    // A file of nothing but whitespace becomes an empty string here, decodes to zero bytes and is
    // then refused by the size check.
    text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    auto seed = from_hex(text);
    if (!seed || seed->size() != 32)
      throw std::runtime_error("key file " + path + " must hold 64 hex characters (a 32-byte Ed25519 seed)");
    std::array<unsigned char, 32> s{};
    std::copy(seed->begin(), seed->end(), s.begin());
    sodium_memzero(seed->data(), seed->size());
    sodium_memzero(text.data(), text.size());
    key_pair kp = key_pair::from_seed(s);
    sodium_memzero(s.data(), s.size());
    return kp;
  }
  if (!create) throw std::runtime_error("cannot read key file " + path);
  std::array<unsigned char, 32> s{};
  randombytes_buf(s.data(), s.size());
  // The mask strips group and other permissions as the file is created, so there is no moment at
  // which others could open it. It applies to the whole process, hence the immediate restore.
  const mode_t old_mask = umask(077);
  std::ofstream out(path, std::ios::trunc);
  umask(old_mask);
  key_pair kp = key_pair::from_seed(s);
  std::string hex = to_hex(s.data(), s.size());
  sodium_memzero(s.data(), s.size());
  if (!out) throw std::runtime_error("cannot create key file " + path);
  out << hex << "\n";
  sodium_memzero(hex.data(), hex.size());
  // Buffered data may reach the disk only on close, so the stream is checked again afterwards to
  // catch a late write error.
  out.close();
  if (!out) throw std::runtime_error("cannot write key file " + path);
  return kp;
}

std::string turn_credential(std::string_view secret, std::string_view username) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, &mac_len);
  // Base64 needs 4 characters per started group of 3 bytes, and EVP_EncodeBlock adds a terminating
  // NUL. A 20-byte SHA-1 MAC takes 28 + 1 = 29 bytes, and resize then drops the NUL.
  std::string out(4 * ((mac_len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(mac_len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace relay::crypto
