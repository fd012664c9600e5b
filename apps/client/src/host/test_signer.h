// Test-only: makes minisign key pairs and signature files with libsodium, so
// tests need no stored key.
#pragma once

#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

#include "host/minisign.h"

namespace tarnwick::host::testing {

// key_id is random and not derived from the key pair. It is written into both the public key and
// the signature line, which is what ties the two together.
struct TestKey {
  minisign::KeyId key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
};

inline std::string base64(std::string_view bytes) {
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  // The encoded length counts a terminating NUL: 3 input bytes need 4 characters plus the NUL, so
  // 5 are reserved and the resize below leaves 4.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    kVariant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// The result points into the array, which must outlive it.
template <std::size_t N>
std::string_view view(const std::array<unsigned char, N>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), N};
}

inline TestKey make_key() {
  // sodium_init() returns 1 when the library is already set up, so only a negative value is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) abort();
  TestKey key;
  crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
  randombytes_buf(key.key_id.data(), key.key_id.size());
  return key;
}

// The two-line public-key file.
inline std::string public_key_file(const TestKey& key) {
  return "untrusted comment: minisign public key\n" +
         base64("Ed" + std::string(view(key.key_id)) + std::string(view(key.public_key))) + "\n";
}

// The raw signature line: algorithm, key id, signature.
inline std::string signature_line(const TestKey& key, std::string_view data, bool prehashed) {
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // The prehashed form signs a 64-byte BLAKE2b hash of the data and is marked "ED"; the other
  // signs the data itself and is marked "Ed".
  if (prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
    crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), key.secret_key.data());
  } else {
    crypto_sign_detached(sig.data(), nullptr, bytes, data.size(), key.secret_key.data());
  }
  return std::string(prehashed ? "ED" : "Ed") + std::string(view(key.key_id)) + std::string(view(sig));
}

// The four-line signature file over a given raw signature line.
inline std::string signature_file_from_line(const TestKey& key, const std::string& line,
                                            const std::string& trusted_comment) {
  // The second signature covers the first signature's bytes followed by the trusted comment, so
  // the algorithm and key id are skipped. line must be at least as long as those two fields, or
  // substr throws. An altered line still gets a matching second signature, because it is computed
  // from whatever is passed in.
  std::string global_input = line.substr(minisign::kAlgorithmBytes + minisign::kKeyIdBytes) + trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                       global_input.size(), key.secret_key.data());
  return "untrusted comment: signature from minisign secret key\n" + base64(line) +
         "\ntrusted comment: " + trusted_comment + "\n" + base64(view(global)) + "\n";
}

inline std::string signature_file(const TestKey& key, std::string_view data, bool prehashed,
                                  const std::string& trusted_comment = "timestamp:1700000000\tfile:tarnwick") {
  return signature_file_from_line(key, signature_line(key, data, prehashed), trusted_comment);
}

// A release's signature as the release tooling makes it: the trusted
// comment names the version the release is published as.
inline std::string release_signature(const TestKey& key, std::string_view data, const std::string& version,
                                     bool prehashed = true) {
  // Tabs separate the fields. The version lies inside the signed trusted comment, so changing it
  // afterwards breaks the second signature.
  return signature_file(key, data, prehashed, "timestamp:1700000000\tfile:tarnwick\tversion:" + version);
}

}  // namespace tarnwick::host::testing
