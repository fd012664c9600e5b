/*
 * Derives keys and seals and opens data with libsodium, under two schemes. The older one uses
 * ChaCha20-Poly1305 without associated data, and for peers a key derived from the sorted pair of
 * ids. The newer one authenticates a Binding as associated data and derives separate keys by
 * purpose and direction, by group, or for storage. Both lay sealed bytes out as nonce, ciphertext,
 * tag; ciphertext_text and parse_ciphertext_text convert the newer form to and from prefixed hex.
 * Labels, field order and length encoding are part of the format: changing one makes existing
 * ciphertexts unreadable.
 */
#include "crypto/crypto.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "util/hex.h"

namespace tarnwick::crypto {
namespace {

// libsodium must be initialised before first use (it selects its
// implementations and opens the system random source). sodium_init is
// idempotent and thread-safe; this runs during static initialisation of any
// program that links the crypto module. Without a working random source no
// key or nonce could be drawn, so failing here ends the program.
[[maybe_unused]] const bool kSodiumReady = [] {
  // Only a negative result is a failure; sodium_init returns 1 when the library was already
  // initialised. Static initialisers in other source files have no fixed order relative to this
  // one and must not rely on it having run.
  if (sodium_init() < 0) std::abort();
  return true;
}();

constexpr std::size_t kHashBytes = crypto_auth_hmacsha256_BYTES;  // 32

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// libsodium refuses (and we refuse) an all-zero X25519 result: the remote key
// was of small order and the "shared" secret would be known to anyone.
constexpr const char* kLowOrder = "remote public key gives an all-zero shared secret (small-order point)";

}  // namespace

std::array<std::uint8_t, 32> hkdf_sha256_extract(std::span<const std::uint8_t> salt,
                                                 std::span<const std::uint8_t> ikm) {
  // Static storage matters: `salt` may be pointed at this array and is read after the `if` block
  // has ended.
  static constexpr std::array<std::uint8_t, kHashBytes> kZeroSalt{};
  // RFC 5869 defines a missing salt as a hash length of zeros. The derivations in this module pass
  // no salt and take this path.
  if (salt.empty()) salt = kZeroSalt;
  std::array<std::uint8_t, 32> prk{};
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, salt.data(), salt.size());
  crypto_auth_hmacsha256_update(&state, ikm.data(), ikm.size());
  crypto_auth_hmacsha256_final(&state, prk.data());
  // The HMAC state is derived from the salt and mixed with the input key material, so it is
  // cleared before the stack frame is given up.
  sodium_memzero(&state, sizeof state);
  return prk;
}

Bytes hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                  std::span<const std::uint8_t> info, std::size_t length) {
  // The block counter is one byte and starts at 1, which limits the output to 255 * 32 = 8160
  // bytes. Longer requests get an empty vector, so a caller passing a variable length has to check
  // the size.
  if (length > 255 * kHashBytes) return {};
  Secret<kHashBytes> prk;
  prk.bytes = hkdf_sha256_extract(salt, ikm);

  Bytes okm;
  // Reserving the full length keeps the inserts from reallocating, which would leave key bytes
  // behind in freed memory.
  okm.reserve(length);
  Secret<kHashBytes> block;   // T(i)
  std::size_t block_len = 0;  // T(0) is empty
  // At the largest length the loop ends after counter 255, when 8160 bytes are present; the wrap
  // to 0 on the final increment is never used.
  for (std::uint8_t counter = 1; okm.size() < length; ++counter) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
    // Feeds the previous block back in. On the first pass block_len is 0, so nothing of the still
    // unset block is hashed.
    crypto_auth_hmacsha256_update(&state, block.data(), block_len);
    crypto_auth_hmacsha256_update(&state, info.data(), info.size());
    crypto_auth_hmacsha256_update(&state, &counter, 1);
    // Overwrites the previous block, which is possible only because it was already absorbed above.
    crypto_auth_hmacsha256_final(&state, block.data());
    sodium_memzero(&state, sizeof state);
    block_len = kHashBytes;
    // The last block may be cut: a length of 48 takes 32 bytes and then 16. A 32-byte key needs a
    // single pass.
    const std::size_t take = std::min(kHashBytes, length - okm.size());
    okm.insert(okm.end(), block.bytes.begin(), block.bytes.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return okm;
}

// Gives the same bytes whichever peer calls it: ids "b" and "a" yield the label followed by "a:b"
// in either order. Both ends therefore derive one key for both directions.
Bytes peer_key_info(std::string_view id_a, std::string_view id_b) {
  // std::string_view compares bytes as unsigned char (char_traits<char>::lt),
  // and a proper prefix sorts first: the byte order the peers agree on.
  const bool a_first = id_a <= id_b;
  const std::string_view lower = a_first ? id_a : id_b;
  const std::string_view higher = a_first ? id_b : id_a;
  Bytes info;
  info.reserve(kEncryptionLabel.size() + lower.size() + 1 + higher.size());
  for (std::string_view part : {kEncryptionLabel, lower, std::string_view(":"), higher}) {
    const auto bytes = as_bytes(part);
    info.insert(info.end(), bytes.begin(), bytes.end());
  }
  return info;
}

void derive_key(std::span<const std::uint8_t, 32> shared_secret, std::string_view id_a, std::string_view id_b,
                Key& out) {
  const Bytes info = peer_key_info(id_a, id_b);
  // The output has exactly the key's size, so the copy below fills `out` without running past it.
  // The vector is wiped because it holds the finished key.
  Bytes okm = hkdf_sha256({}, shared_secret, info, kKeyBytes);
  std::copy(okm.begin(), okm.end(), out.bytes.begin());
  sodium_memzero(okm.data(), okm.size());
}

namespace {

// X25519 then HKDF; false for a small-order remote key.
bool agree(std::span<const std::uint8_t, 32> local_secret, std::span<const std::uint8_t, 32> remote_public,
           std::string_view id_a, std::string_view id_b, Key& key) {
  Secret<crypto_scalarmult_BYTES> shared;
  // libsodium returns nonzero when the result is all zero. `key` is then left as it was, and
  // callers must not use it after false.
  if (crypto_scalarmult(shared.data(), local_secret.data(), remote_public.data()) != 0) return false;
  derive_key(shared.span(), id_a, id_b, key);
  return true;
}

}  // namespace

// Seals under the older scheme: the ids shape the key but nothing is authenticated beside the
// ciphertext. seal_for_peer is the bound counterpart.
Result<Bytes> encrypt(std::span<const std::uint8_t, 32> local_secret, std::span<const std::uint8_t, 32> remote_public,
                      std::string_view id_a, std::string_view id_b, std::span<const std::uint8_t> plaintext) {
  Key key;
  if (!agree(local_secret, remote_public, id_a, id_b, key)) return err(std::string("encrypt failed: ") + kLowOrder);
  return encrypt_with_key(key.span(), plaintext);
}

Result<Bytes> decrypt(std::span<const std::uint8_t, 32> local_secret, std::span<const std::uint8_t, 32> remote_public,
                      std::string_view id_a, std::string_view id_b, std::span<const std::uint8_t> ciphertext) {
  Key key;
  // Reported before the ciphertext is looked at, so a small-order key gives this message even when
  // the ciphertext is too short as well.
  if (!agree(local_secret, remote_public, id_a, id_b, key))
    return err(ErrorCode::kCrypto, std::string("decrypt failed: ") + kLowOrder);
  return decrypt_with_key(key.span(), ciphertext);
}

// Each part is written as a 4-byte big-endian length and then its bytes: "ab" becomes 00 00 00 02
// 61 62. The lengths keep ("ab", "c") apart from ("a", "bc"). Parts must be shorter than 2^32
// bytes, since the length is narrowed to 32 bits.
void append_fields(Bytes& out, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) {
    const auto n = static_cast<std::uint32_t>(part.size());
    // Shifts of 24, 16, 8 and 0 emit the highest byte first, so the encoding does not depend on
    // the machine's byte order.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
    const auto bytes = as_bytes(part);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
}

Bytes associated_data(const Binding& b) {
  const auto label = as_bytes(kAadLabel);
  Bytes aad(label.begin(), label.end());
  // The field order is fixed for sealing and opening alike. Moving a field changes the
  // authenticated bytes and makes every earlier bound ciphertext fail.
  append_fields(aad, {b.scheme, b.kind, b.sender, b.recipient, b.id});
  return aad;
}

namespace {

// HKDF-SHA256 with no salt into `out`; the output vector is wiped.
void hkdf_into(std::span<const std::uint8_t> ikm, const Bytes& info, Key& out) {
  Bytes okm = hkdf_sha256({}, ikm, info, kKeyBytes);
  std::copy(okm.begin(), okm.end(), out.bytes.begin());
  sodium_memzero(okm.data(), okm.size());
}

// Returns an owned vector that callers can extend, so the label always comes first in the
// derivation info.
Bytes labelled(std::string_view label) {
  const auto bytes = as_bytes(label);
  return Bytes(bytes.begin(), bytes.end());
}

}  // namespace

// Unlike peer_key_info, the ids are not sorted: A to B and B to A give different keys from the
// same shared secret. Both ends must therefore pass the writer as `sender`, not themselves.
void derive_direction_key(std::span<const std::uint8_t, 32> shared_secret, PeerPurpose purpose, std::string_view sender,
                          std::string_view recipient, Key& out) {
  Bytes info = labelled(kPeerKeyLabel);
  append_fields(info, {purpose == PeerPurpose::kMessage ? "message" : "group-key-wrap", sender, recipient});
  hkdf_into(shared_secret, info, out);
}

// Separates groups by id and keeps the derived key distinct from the raw group key, which only the
// format 0 path uses directly.
void derive_group_message_key(std::span<const std::uint8_t, 32> group_key, std::string_view group_id, Key& out) {
  Bytes info = labelled(kGroupKeyLabel);
  append_fields(info, {"group-message", group_id});
  hkdf_into(group_key, info, out);
}

// One key serves all records of an identity; what ties a ciphertext to its record is the
// associated data, not the key.
void derive_at_rest_key(std::span<const std::uint8_t, 32> x25519_secret, Key& out) {
  hkdf_into(x25519_secret, labelled(kAtRestKeyLabel), out);
}

// A plain hash of the secret with no label, kept so that format 0 records can be read. Changing it
// would make them unreadable.
void legacy_at_rest_key(std::span<const std::uint8_t, 32> x25519_secret, Key& out) {
  out.bytes = sha256(x25519_secret);
}

Result<Bytes> seal_bound(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> aad,
                         std::span<const std::uint8_t> plaintext) {
  // libsodium's limit already leaves room for the tag; subtracting the nonce as well keeps the
  // size sum for the output buffer from overflowing.
  if (plaintext.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX - kNonceBytes) {
    return err(ErrorCode::kInvalidArgument, "encrypt failed: plaintext too long");
  }
  std::array<std::uint8_t, kNonceBytes> nonce{};
  // A fresh random nonce for each call. Repeating one under the same key would break both the
  // secrecy and the authentication of ChaCha20-Poly1305.
  randombytes_buf(nonce.data(), nonce.size());
  // Nonce, ciphertext and tag share one buffer: 5 bytes of plaintext take 12 + 5 + 16 = 33 bytes.
  Bytes out(kNonceBytes + plaintext.size() + kTagBytes);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  unsigned long long written = 0;
  // Writes after the nonce, which is already in place. The null argument is the secret nonce
  // parameter, which this construction does not use.
  if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + kNonceBytes, &written, plaintext.data(), plaintext.size(),
                                                aad.data(), aad.size(), nullptr, nonce.data(), key.data()) != 0) {
    return err("encrypt failed: cipher refused the input");
  }
  out.resize(kNonceBytes + static_cast<std::size_t>(written));
  return out;
}

Result<Bytes> open_bound(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> aad,
                         std::span<const std::uint8_t> ciphertext) {
  // The two length tests must come before the subspan and the subtraction below; without them a
  // short input would index past its end or wrap around to a huge buffer size.
  if (ciphertext.size() < kNonceBytes) return err(ErrorCode::kCrypto, "ciphertext too short (missing nonce)");
  const auto body = ciphertext.subspan(kNonceBytes);
  if (body.size() < kTagBytes) {
    return err(ErrorCode::kCrypto, "decrypt failed: ciphertext shorter than the 16-byte authentication tag");
  }
  // A body of exactly 16 bytes is only a tag and opens to an empty plaintext, which is a valid
  // result.
  Bytes out(body.size() - kTagBytes);
  unsigned long long written = 0;
  // The nonce is read from the front of `ciphertext` itself. A mismatch in key, data or associated
  // data gives the same failure, so the error cannot say which of them was wrong.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, body.data(), body.size(), aad.data(),
                                                aad.size(), ciphertext.data(), key.data()) != 0) {
    return err(ErrorCode::kCrypto,
               "decrypt failed: authentication failed (wrong key, altered data or another context)");
  }
  out.resize(static_cast<std::size_t>(written));
  return out;
}

namespace {

// X25519 then the direction key; false for a small-order remote key.
bool agree_direction(std::span<const std::uint8_t, 32> local_secret, std::span<const std::uint8_t, 32> remote_public,
                     PeerPurpose purpose, const Binding& binding, Key& key) {
  Secret<crypto_scalarmult_BYTES> shared;
  if (crypto_scalarmult(shared.data(), local_secret.data(), remote_public.data()) != 0) return false;
  derive_direction_key(shared.span(), purpose, binding.sender, binding.recipient, key);
  return true;
}

}  // namespace

// The binding acts twice: its ids select the direction key, and all its fields go into the
// associated data.
Result<Bytes> seal_for_peer(std::span<const std::uint8_t, 32> local_secret,
                            std::span<const std::uint8_t, 32> remote_public, PeerPurpose purpose,
                            const Binding& binding, std::span<const std::uint8_t> plaintext) {
  Key key;
  if (!agree_direction(local_secret, remote_public, purpose, binding, key)) {
    return err(std::string("encrypt failed: ") + kLowOrder);
  }
  return seal_bound(key.span(), associated_data(binding), plaintext);
}

// Works for either end of the pair, since X25519 gives the same secret from one's own secret key
// and the other's public key. The binding must be the writer's, with sender and recipient in the
// original order.
Result<Bytes> open_from_peer(std::span<const std::uint8_t, 32> local_secret,
                             std::span<const std::uint8_t, 32> remote_public, PeerPurpose purpose,
                             const Binding& binding, std::span<const std::uint8_t> ciphertext) {
  Key key;
  if (!agree_direction(local_secret, remote_public, purpose, binding, key)) {
    return err(ErrorCode::kCrypto, std::string("decrypt failed: ") + kLowOrder);
  }
  return open_bound(key.span(), associated_data(binding), ciphertext);
}

// The prefix marks format 1 for parse_ciphertext_text. Output of encrypt or encrypt_with_key must
// not go through here, or it would be opened with associated data it never had.
std::string ciphertext_text(std::span<const std::uint8_t> sealed) {
  return std::string(kCiphertextPrefix) + to_hex(sealed);
}

Result<ParsedCiphertext> parse_ciphertext_text(std::string_view text) {
  ParsedCiphertext parsed;
  // The exact prefix is tested first, so just the other texts starting with v reach the refusal
  // below. As v is not a hex digit, no format 0 text can be caught by it.
  if (text.starts_with(kCiphertextPrefix)) {
    parsed.format = 1;
    text.remove_prefix(kCiphertextPrefix.size());
  } else if (text.starts_with('v') || text.starts_with('V')) {
    // A later format this version cannot read: say which, briefly.
    const std::size_t colon = text.find(':');
    // "v2:00ff" is reported as "v2". Without a colon, or with one further along, at most 8
    // characters are shown.
    const std::string_view prefix =
        text.substr(0, colon == std::string_view::npos ? 8 : std::min<std::size_t>(colon, 8));
    return err(ErrorCode::kInvalidArgument, "unsupported ciphertext format: " + std::string(prefix));
  }
  auto bytes = from_hex(text);
  if (!bytes) return wrap("invalid ciphertext hex: ", bytes);
  parsed.bytes = std::move(bytes).value();
  return parsed;
}

// The caller supplies the nonce and must not repeat it under one key. The output holds only
// ciphertext and tag, so it lacks the leading nonce that open_bound expects.
Bytes aead_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, kNonceBytes> nonce,
                std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext) {
  Bytes out(plaintext.size() + kTagBytes);
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(), aad.data(),
                                            aad.size(), nullptr, nonce.data(), key.data());
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Same layout as seal_bound, but with no associated data. Anyone holding the key can open the
// result without knowing its context.
Result<Bytes> encrypt_with_key(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> plaintext) {
  // libsodium's limit is far above anything that crosses the bridge; say so
  // rather than overflow.
  if (plaintext.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX - kNonceBytes) {
    return err(ErrorCode::kInvalidArgument, "encrypt failed: plaintext too long");
  }
  std::array<std::uint8_t, kNonceBytes> nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  Bytes out(kNonceBytes + plaintext.size() + kTagBytes);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + kNonceBytes, &written, plaintext.data(), plaintext.size(),
                                                nullptr, 0, nullptr, nonce.data(), key.data()) != 0) {
    return err("encrypt failed: cipher refused the input");
  }
  out.resize(kNonceBytes + static_cast<std::size_t>(written));
  return out;
}

// The reader for format 0 bytes. Data sealed with non-empty associated data fails authentication
// here, even under the right key.
Result<Bytes> decrypt_with_key(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> ciphertext) {
  if (ciphertext.size() < kNonceBytes) return err(ErrorCode::kCrypto, "ciphertext too short (missing nonce)");
  const auto body = ciphertext.subspan(kNonceBytes);
  if (body.size() < kTagBytes) {
    return err(ErrorCode::kCrypto, "decrypt failed: ciphertext shorter than the 16-byte authentication tag");
  }
  Bytes out(body.size() - kTagBytes);
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, body.data(), body.size(), nullptr, 0,
                                                ciphertext.data(), key.data()) != 0) {
    return err(ErrorCode::kCrypto, "decrypt failed: authentication failed (wrong key or altered data)");
  }
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

// Joins the two parts with no length between them, so ("ab", "c") and ("a", "bc") give equal
// bytes. Prefixes that must stay distinct should not be the beginning of one another.
Bytes prefixed_message(std::string_view prefix, std::span<const std::uint8_t> text) {
  const auto head = as_bytes(prefix);
  Bytes message(head.begin(), head.end());
  message.insert(message.end(), text.begin(), text.end());
  return message;
}

bool is_edwards_point(std::span<const std::uint8_t, 32> bytes) {
  // libsodium has no bare "decompress"; crypto_core_ed25519_add decodes both
  // operands with ge25519_frombytes (no canonicity, order or subgroup test)
  // and fails exactly when one of them is not a curve point.
  std::array<std::uint8_t, 32> sum{};
  // The point is added to itself merely to have it decoded; the sum is discarded. A true result
  // says nothing about the point's order, so signature verification can still refuse the key.
  return crypto_core_ed25519_add(sum.data(), bytes.data(), bytes.data()) == 0;
}

// Returns nothing for valid text, the empty input included, and otherwise describes the first
// problem found.
std::optional<std::string> utf8_error(std::span<const std::uint8_t> text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto invalid = [&](std::size_t at) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const std::uint8_t b = text[at];
    // The two nibbles become two lower-case digits, so byte 0xff at position 3 reads "invalid byte
    // 0xff at index 3".
    return std::string("invalid byte 0x") + kDigits[b >> 4U] + kDigits[b & 0xFU] + " at index " + std::to_string(at);
  };
  while (i < n) {
    const std::uint8_t c = text[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    // These bounds apply to the first continuation byte alone; later ones always use 0x80 to 0xBF.
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    // Starts at 0xC2 because 0xC0 and 0xC1 could only encode values below 0x80, which fit in one
    // byte. They fall through to the error, as does a stray continuation byte.
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      // Refuses overlong forms: E0 9F BF would encode U+07FF, which fits in two bytes.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      // The same rule for four bytes: F0 8F BF BF would encode U+FFFF, which fits in three.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return invalid(i);
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      // The end is tested before the byte is read. Text ending in E2 82 is reported as incomplete
      // at the index of E2, whereas E2 41 is an invalid byte at the index of 41.
      if (i + k >= n) return "incomplete sequence at index " + std::to_string(i);
      const std::uint8_t cc = text[i + k];
      if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xBF)) return invalid(i + k);
    }
    // Skips the lead byte and its continuations: E2 82 AC has extra = 2 and advances by 3.
    i += extra + 1;
  }
  return std::nullopt;
}

}  // namespace tarnwick::crypto
