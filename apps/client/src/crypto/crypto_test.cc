/*
 * Pins the byte-level behaviour of the crypto module, so that a change which would make stored
 * data, peer messages or logins incompatible fails here first. Hex literals go through small
 * helpers into byte vectors or fixed arrays, then into the module, and results are mostly compared
 * as hex text so a mismatch is readable. Published vectors check the primitives, some directly in
 * libsodium and some through `Identity`. Later tests check what is built on them: key derivation,
 * both ciphertext formats, their text form, UTF-8 errors and signature prefixes. The tests share
 * only the helpers, so they can run in any order.
 */
#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "identity/identity.h"
#include "util/hex.h"

namespace tarnwick::crypto {
namespace {

// Throws instead of using an ASSERT macro, because gtest's fatal assertions work only in functions
// returning void. A mistyped vector therefore stops its test with the decoder's message instead of
// being compared as some other value.
Bytes H(std::string_view hex) {
  auto bytes = from_hex(hex);
  if (!bytes) throw std::runtime_error("bad test hex: " + bytes.error());
  return *bytes;
}

// Gives the fixed-size form that the 32-byte key and 12-byte nonce parameters need.
template <std::size_t N>
std::array<std::uint8_t, N> A(std::string_view hex) {
  const Bytes bytes = H(hex);
  // Must come before the copy: a longer input would write past the end of `out`, and a shorter one
  // would leave trailing zeros that look like part of the vector.
  if (bytes.size() != N) throw std::runtime_error("bad test length");
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Both ends are included, so range(0xf0, 0xf9) gives 10 bytes.
Bytes range(int from, int to) {  // from..to inclusive
  Bytes out;
  // The counter is an int on purpose. With an 8-bit counter a range ending at 0xff would never
  // finish, since 255 + 1 wraps to 0 and `b <= to` stays true.
  for (int b = from; b <= to; ++b) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Copies the characters without a terminating NUL. A C string passed here ends at its first NUL,
// so inputs with embedded zero bytes have to be written with H.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// RFC 5869, Appendix A.1 to A.3 (the SHA-256 cases).
TEST(Hkdf, Rfc5869Vectors) {
  struct Case {
    const char* name;
    Bytes ikm, salt, info;
    std::size_t length;
    const char* prk;
    const char* okm;
  };
  // The output lengths are not multiples of the 32-byte hash, so the last block has to be cut: 42
  // = 32 + 10 and 82 = 32 + 32 + 18. The 80-byte salt of A.2 is also longer than HMAC-SHA256's
  // 64-byte block, which makes HMAC hash it first.
  const Case cases[] = {
      {"A.1 basic", Bytes(22, 0x0b), range(0x00, 0x0c), range(0xf0, 0xf9), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"A.2 long inputs", range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b"
       "8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"A.3 empty salt and info",
       Bytes(22, 0x0b),
       {},
       {},
       42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Checking the extract step separately shows where a failure lies: if this line passes and the
    // next one fails, the expand step is at fault.
    EXPECT_EQ(to_hex(hkdf_sha256_extract(c.salt, c.ikm)), c.prk);
    EXPECT_EQ(to_hex(hkdf_sha256(c.salt, c.ikm, c.info, c.length)), c.okm);
  }
  // An empty salt is the same as 32 zero bytes; the length limit is 255 blocks.
  EXPECT_EQ(hkdf_sha256({}, Bytes(22, 0x0b), {}, 42), hkdf_sha256(Bytes(32, 0), Bytes(22, 0x0b), {}, 42));
  // HKDF numbers its blocks with a single byte starting at 1, so 255 blocks, 8160 bytes, is the
  // most it can give. A request for 8161 bytes must return an empty vector, not a shortened one,
  // so a caller has to check the size.
  EXPECT_EQ(hkdf_sha256({}, Bytes(1, 1), {}, 255 * 32).size(), 255U * 32U);
  EXPECT_TRUE(hkdf_sha256({}, Bytes(1, 1), {}, 255 * 32 + 1).empty());
}

// RFC 8439, section 2.8.2: the AEAD construction (with associated data), and
// our own format opening the RFC's ciphertext when the nonce is put in front.
TEST(Aead, Rfc8439Vector) {
  const auto key = A<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = A<12>("070000004041424344454647");
  const Bytes aad = H("50515253c0c1c2c3c4c5c6c7");
  const Bytes plaintext = text(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.");
  // The ciphertext, as long as the plaintext, with the 16-byte tag as the last literal. aead_seal
  // returns them joined in this order and leaves the nonce out.
  const std::string expected =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
      "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
      "86cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  EXPECT_EQ(to_hex(aead_seal(key, nonce, aad, plaintext)), expected);

  // Same key and nonce without associated data, through decrypt_with_key.
  Bytes framed(nonce.begin(), nonce.end());
  // decrypt_with_key uses empty associated data, so the tag computed above with `aad` would be
  // refused. Sealing again under the same key and nonce gives the same ciphertext bytes but a
  // different tag. Reusing a nonce like this is acceptable only because these are fixed test
  // values.
  const Bytes sealed = aead_seal(key, nonce, {}, plaintext);
  // The stored layout is nonce, ciphertext, tag. The nonce is already in `framed`, so appending
  // the sealed bytes completes it.
  framed.insert(framed.end(), sealed.begin(), sealed.end());
  auto opened = decrypt_with_key(key, framed);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(*opened, plaintext);
}

// RFC 7748, section 5.2 (single scalar multiplications) and 6.1 (the
// Diffie-Hellman example, both public keys and the shared secret).
TEST(X25519, Rfc7748Vectors) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const Case& c : cases) {
    std::array<std::uint8_t, 32> out{};
    // The scalars are passed as published because crypto_scalarmult clamps its own copy. The
    // temporary arrays live until the end of the full expression, so their data() pointers stay
    // valid during the call. A nonzero return would mean an all-zero shared secret.
    ASSERT_EQ(crypto_scalarmult(out.data(), A<32>(c.scalar).data(), A<32>(c.u).data()), 0);
    EXPECT_EQ(to_hex(out), c.out);
  }
  const auto alice = A<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = A<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  std::array<std::uint8_t, 32> alice_pub{}, bob_pub{}, k1{}, k2{};
  crypto_scalarmult_base(alice_pub.data(), alice.data());
  crypto_scalarmult_base(bob_pub.data(), bob.data());
  EXPECT_EQ(to_hex(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  ASSERT_EQ(crypto_scalarmult(k1.data(), alice.data(), bob_pub.data()), 0);
  ASSERT_EQ(crypto_scalarmult(k2.data(), bob.data(), alice_pub.data()), 0);
  EXPECT_EQ(to_hex(k1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Each side combines its own secret with the other's public key. Both reaching the same value is
  // what lets two peers derive keys without sending one.
  EXPECT_EQ(k1, k2);
}

// RFC 8032, section 7.1, tests 1 to 3, through Identity::from_secret_bytes:
// the seed gives the RFC's public key, and signing gives the RFC's signature.
TEST(Ed25519, Rfc8032VectorsThroughIdentity) {
  struct Case {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  };
  // The messages are 0, 1 and 2 bytes long once decoded. Adjacent literals join into one string,
  // so the places where a signature is split carry no meaning.
  const Case cases[] = {
      {"9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4"
       "655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
       "eeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed2"
       "8dc027beceea1ec40a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    const auto id = identity::Identity::from_secret_bytes(A<32>(c.seed));
    EXPECT_EQ(id->public_key_hex(), c.public_key);
    const Bytes message = H(c.message);
    std::array<std::uint8_t, 64> signature{};
    // libsodium reads 64 bytes here, the seed followed by the public key, so this also checks that
    // `ed25519_secret` is stored in that form. Ed25519 signing is deterministic, which is why the
    // signature can be compared with a fixed value.
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), id->ed25519_secret.data());
    EXPECT_EQ(to_hex(signature), c.signature);
    EXPECT_EQ(crypto_sign_verify_detached(signature.data(), message.data(), message.size(), id->ed25519_public.data()),
              0);
  }
}

// Both pairs use one scalar: the X25519 public key is the Montgomery
// u-coordinate of the Ed25519 public key, and the X25519 secret is the
// unclamped first half of SHA-512(seed).
TEST(Identity, X25519IsTheMontgomeryFormOfEd25519) {
  for (int i = 0; i < 16; ++i) {
    std::array<std::uint8_t, 32> seed{};
    randombytes_buf(seed.data(), seed.size());
    // Replaces the random seed of the first round, so one of the sixteen cases is the same on each
    // run.
    if (i == 0) seed.fill(0);
    const auto id = identity::Identity::from_secret_bytes(seed);
    std::array<std::uint8_t, 32> montgomery{};
    // Converts the Ed25519 public key without using any secret. This is the property peers rely
    // on: knowing a PeerId's public key is enough to find the matching X25519 key.
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(montgomery.data(), id->ed25519_public.data()), 0);
    EXPECT_EQ(montgomery, id->x25519_public);

    std::array<std::uint8_t, 64> hash{};
    crypto_hash_sha512(hash.data(), seed.data(), seed.size());
    // Compares as many bytes as the secret holds, 32, so the second half of the 64-byte hash is
    // not looked at.
    EXPECT_TRUE(std::equal(id->x25519_secret.begin(), id->x25519_secret.end(), hash.begin()));
    // libsodium's conversion clamps; ours does not (the at-rest key hashes
    // these very bytes), but both give the same public key.
    std::array<std::uint8_t, 32> clamped{};
    ASSERT_EQ(crypto_sign_ed25519_sk_to_curve25519(clamped.data(), id->ed25519_secret.data()), 0);
    std::array<std::uint8_t, 32> from_clamped{};
    // The two secrets are compared through their public keys because their bytes may differ.
    // crypto_scalarmult_base clamps its input, and clamping twice changes nothing, so the clamped
    // and the unclamped scalar lead to the same point.
    crypto_scalarmult_base(from_clamped.data(), clamped.data());
    EXPECT_EQ(from_clamped, id->x25519_public);
  }
  // The RFC 8032 test-1 seed, pinned.
  const auto id =
      identity::Identity::from_secret_bytes(A<32>("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f"));
  std::array<std::uint8_t, 32> montgomery{};
  ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(montgomery.data(), id->ed25519_public.data()), 0);
  EXPECT_EQ(to_hex(id->x25519_public), to_hex(montgomery));
}

TEST(Identity, SecretsAreWipedOnDestruction) {
  // Raw storage owned by the test. After the destructor has run, the bytes can still be read here,
  // which would not be possible with an object in freed memory.
  alignas(identity::Identity) unsigned char storage[sizeof(identity::Identity)];
  std::array<std::uint8_t, 32> seed{};
  seed.fill(0x42);
  auto* id = new (storage) identity::Identity();
  {
    // The secrets are copied out of an ordinary identity into the one placed in `storage`. The
    // inner scope ends `built` before the check, so only the placed object matters from here on.
    const auto built = identity::Identity::from_secret_bytes(seed);
    id->ed25519_secret = built->ed25519_secret;
    id->x25519_secret = built->x25519_secret;
  }
  // Pointers and sizes are taken while the object is alive, because its members must not be used
  // after the destructor call.
  const auto* ed = reinterpret_cast<const unsigned char*>(id->ed25519_secret.data());
  const auto* x = reinterpret_cast<const unsigned char*>(id->x25519_secret.data());
  const std::size_t ed_size = id->ed25519_secret.size();
  const std::size_t x_size = id->x25519_secret.size();
  // Without this check the test would also pass if the secret had been zero from the start.
  ASSERT_FALSE(sodium_is_zero(ed, ed_size));
  // An explicit destructor call goes with placement new. Using delete would try to free stack
  // memory.
  id->~Identity();
  // The storage outlives the object, so the wiped bytes can be inspected.
  EXPECT_TRUE(sodium_is_zero(ed, ed_size));
  EXPECT_TRUE(sodium_is_zero(x, x_size));
}

TEST(PeerKey, InfoOrdersThePeerIdsByBytes) {
  EXPECT_EQ(std::string(kEncryptionLabel).size(), 13U);
  const auto as_text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  struct Case {
    const char* a;
    const char* b;
    const char* info;
  };
  // Swapped pairs must give the same info, since both peers build it independently. In the row
  // with \xc3, that byte is 195 and 'z' is 122, so "z" comes first; compared as signed chars it
  // would be -61 and the order would flip, giving a different key and unreadable stored rows.
  const Case cases[] = {
      {"bb", "aa", "tarnwick-e2e:aa:bb"},
      {"aa", "bb", "tarnwick-e2e:aa:bb"},
      {"ab", "a", "tarnwick-e2e:a:ab"},              // a proper prefix sorts first
      {"a", "A", "tarnwick-e2e:A:a"},                // upper case sorts before lower case
      {"\xc3\xa9", "z", "tarnwick-e2e:z:\xc3\xa9"},  // bytes compare unsigned
      {"x", "x", "tarnwick-e2e:x:x"},
      {"", "x", "tarnwick-e2e::x"},
  };
  for (const Case& c : cases) EXPECT_EQ(as_text(peer_key_info(c.a, c.b)), c.info) << c.a << " " << c.b;

  // `Key` cannot be copied, so the derivations write into an object the caller owns, and the
  // comparisons go through `bytes`.
  Key k1, k2;
  const auto shared = A<32>("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  derive_key(shared, "alice", "bob", k1);
  derive_key(shared, "bob", "alice", k2);
  EXPECT_EQ(k1.bytes, k2.bytes);
  // The key is HKDF-SHA256 with no salt and this info.
  EXPECT_EQ(to_hex(k1.bytes), to_hex(hkdf_sha256({}, shared, text("tarnwick-e2e:alice:bob"), 32)));
}

TEST(Cipher, FormatAndRoundTrips) {
  std::array<std::uint8_t, 32> key{};
  randombytes_buf(key.data(), key.size());
  for (std::size_t n : {0U, 1U, 31U, 32U, 1000U}) {
    Bytes plain(n, 0x5a);
    auto a = encrypt_with_key(key, plain);
    auto b = encrypt_with_key(key, plain);
    ASSERT_TRUE(a.ok() && b.ok());
    // The overhead is 28 bytes at any length: 12 for the nonce and 16 for the tag. An empty
    // plaintext therefore still gives 28 bytes.
    EXPECT_EQ(a->size(), n + 28);
    EXPECT_NE(*a, *b) << "fresh nonce";
    EXPECT_EQ(*decrypt_with_key(key, *a), plain);
  }
  auto sealed = *encrypt_with_key(key, text("hello"));
  struct Case {
    const char* name;
    Bytes input;
    const char* error;
  };
  std::array<std::uint8_t, 32> other = key;
  // One flipped bit is the smallest possible change to a key, and it must be enough to make
  // opening fail.
  other[0] ^= 1U;
  // The rows sit on the length limits. Below 12 bytes there is no full nonce, which has an error
  // of its own. From 12 to 27 the nonce is there but the 16-byte tag is incomplete. At 28 the
  // length is that of a sealed empty plaintext, so only the tag check can refuse it.
  const Case cases[] = {
      {"empty", {}, "ciphertext too short (missing nonce)"},
      {"11 bytes", Bytes(11, 0), "ciphertext too short (missing nonce)"},
      {"12 bytes", Bytes(12, 0), "decrypt failed: "},
      {"27 bytes", Bytes(27, 0), "decrypt failed: "},
      {"28 bytes of zeros", Bytes(28, 0), "decrypt failed: "},
  };
  for (const Case& c : cases) {
    auto opened = decrypt_with_key(key, c.input);
    ASSERT_FALSE(opened.ok()) << c.name;
    // rfind with position 0 can match only at the start, so this is a prefix test. The description
    // after the prefix is left free to change.
    EXPECT_EQ(opened.error().rfind(c.error, 0), 0U) << c.name << ": " << opened.error();
  }
  // Every single bit of the nonce, the ciphertext and the tag matters.
  for (std::size_t bit = 0; bit < 8 * sealed.size(); ++bit) {
    Bytes altered = sealed;
    // Bit 100, for example, is bit 4 of byte 12 (100 / 8 = 12, 100 % 8 = 4), the first byte after
    // the nonce. The five-byte "hello" seals to 33 bytes, so 264 changes are tried.
    altered[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
    auto opened = decrypt_with_key(key, altered);
    ASSERT_FALSE(opened.ok()) << "bit " << bit;
    EXPECT_EQ(opened.error().rfind("decrypt failed: ", 0), 0U) << "bit " << bit << ": " << opened.error();
  }
  for (std::size_t n = 0; n < sealed.size(); ++n) {
    // Only failure is checked, not the text, because the error differs by length: cuts below 12
    // bytes lack a nonce, longer ones fail to decrypt.
    EXPECT_FALSE(decrypt_with_key(key, Bytes(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(n))).ok())
        << "truncated to " << n;
  }
  auto wrong_key = decrypt_with_key(other, sealed);
  ASSERT_FALSE(wrong_key.ok());
  EXPECT_EQ(wrong_key.error().rfind("decrypt failed: ", 0), 0U);
}

TEST(Cipher, PeerEncryptionBothWaysAndRefusesSmallOrderKeys) {
  std::array<std::uint8_t, 32> seed_a{}, seed_b{};
  seed_a.fill(1);
  seed_b.fill(2);
  const auto a = identity::Identity::from_secret_bytes(seed_a);
  const auto b = identity::Identity::from_secret_bytes(seed_b);
  const Bytes plain = text("hi there");
  auto sealed = encrypt(a->x25519_secret, b->x25519_public, a->public_key_hex(), b->public_key_hex(), plain);
  ASSERT_TRUE(sealed.ok());
  // B passes its own secret, A's public key and the ids the other way round. It still gets A's key
  // because the X25519 result is the same from both sides and the ids are sorted before they enter
  // the HKDF info.
  EXPECT_EQ(*decrypt(b->x25519_secret, a->x25519_public, b->public_key_hex(), a->public_key_hex(), *sealed), plain);
  // The same key serves both directions: A can read what it sent.
  EXPECT_EQ(*decrypt(a->x25519_secret, b->x25519_public, a->public_key_hex(), b->public_key_hex(), *sealed), plain);

  // A small-order public key would give a shared secret that does not depend on the local secret.
  // Both directions must refuse it, each with its own error prefix.
  const std::array<std::uint8_t, 32> zero{};
  auto refused = encrypt(a->x25519_secret, zero, "a", "b", plain);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("encrypt failed: ", 0), 0U);
  auto refused_decrypt = decrypt(a->x25519_secret, zero, "a", "b", *sealed);
  ASSERT_FALSE(refused_decrypt.ok());
  EXPECT_EQ(refused_decrypt.error().rfind("decrypt failed: ", 0), 0U);
}

// Format 1: the derivations as independently computed HKDF-SHA256 values
// (RFC 5869, zero salt) over a fixed shared secret, and the AAD layout.
TEST(BoundCipher, KnownAnswers) {
  // The bytes 1 to 32 stand in turn for a shared secret, a group key and a local secret below.
  // With the input fixed, the differences between the derived keys come from the HKDF info alone.
  std::array<std::uint8_t, 32> secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i + 1);
  Key k;
  derive_direction_key(secret, PeerPurpose::kMessage, "alice", "bob", k);
  EXPECT_EQ(to_hex(k.bytes), "a2deec5edc7f70a94b92ae654ab49d9965fbbbc3456aaec44ee05c22b73a3ed0");
  derive_direction_key(secret, PeerPurpose::kMessage, "bob", "alice", k);
  EXPECT_EQ(to_hex(k.bytes), "538be696ebb148c875a2b0d1b3933998cbb179dc0875b326649887016ab76a9d")
      << "each direction has a key of its own";
  // Same direction as the first derivation, other purpose: a key that wraps group keys must not be
  // the one that seals messages.
  derive_direction_key(secret, PeerPurpose::kGroupKeyWrap, "alice", "bob", k);
  EXPECT_EQ(to_hex(k.bytes), "7756a02a5829cccb844368fd102b24a13e7711eb8eabec15f140e94eda8f8cf6");
  derive_group_message_key(secret, "g1", k);
  EXPECT_EQ(to_hex(k.bytes), "71b88e76e2a089b8139f39e164ad99236d11afad3f2802916cbb33cba3d55f23");
  derive_at_rest_key(secret, k);
  EXPECT_EQ(to_hex(k.bytes), "124e46fc159cca0cb02245494fd8bc3127f2a48bcd426d9383888d12f93f3a9e");
  EXPECT_NE(to_hex(k.bytes), to_hex(sha256(secret))) << "no longer the bare hash";
  // By the layout, the length is 15 bytes of label plus 4 bytes of length before each field: 15 +
  // (4+4) + (4+7) + (4+5) + (4+3) + (4+3) = 57 bytes. A new or reordered field changes these bytes
  // and makes existing format-1 ciphertexts unreadable.
  EXPECT_EQ(to_hex(associated_data({"peer", "message", "alice", "bob", "id1"})),
            "7461726e7769636b2d6161643a76310000000470656572000000076d65737361676500000005616c69636500000003626f62"
            "00000003696431");
  // Length prefixes keep fields apart that concatenation would run together.
  EXPECT_NE(associated_data({"peer", "message", "ab", "c", "id"}),
            associated_data({"peer", "message", "a", "bc", "id"}));
}

// Sealing under one binding and opening under every binding that differs in
// one field, every truncation and every single-byte change: all fail.
TEST(BoundCipher, EveryChangeFails) {
  const auto a = A<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto b = A<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  std::array<std::uint8_t, 32> a_pub{}, b_pub{};
  crypto_scalarmult_base(a_pub.data(), a.data());
  crypto_scalarmult_base(b_pub.data(), b.data());
  // `Binding` holds views, not copies. Literals live for the whole run; a binding built from
  // temporary strings would be left dangling.
  const Binding bound{"peer", "message", "alice", "bob", "01HZZZZZZZZZZZZZZZZZZZZZZ1"};
  const Bytes plain = text("meet at noon");
  const Bytes sealed = *seal_for_peer(a, b_pub, PeerPurpose::kMessage, bound, plain);
  // 12 + 12 + 16 = 40 bytes, with the plaintext "meet at noon" in the middle.
  EXPECT_EQ(sealed.size(), kNonceBytes + plain.size() + kTagBytes);
  // The reader passes the same binding as the writer. Unlike the ids in format 0, sender and
  // recipient are not sorted: they name the direction, whoever is calling.
  EXPECT_EQ(*open_from_peer(b, a_pub, PeerPurpose::kMessage, bound, sealed), plain);

  // Scheme, kind and id enter only the associated data, while sender and recipient also enter the
  // key derivation. The third row swaps both ids, as when a message is sent back to its writer.
  const Binding changed[] = {
      {"group", "message", "alice", "bob", "01HZZZZZZZZZZZZZZZZZZZZZZ1"},
      {"peer", "group-key", "alice", "bob", "01HZZZZZZZZZZZZZZZZZZZZZZ1"},
      {"peer", "message", "bob", "alice", "01HZZZZZZZZZZZZZZZZZZZZZZ1"},
      {"peer", "message", "alice", "carol", "01HZZZZZZZZZZZZZZZZZZZZZZ1"},
      {"peer", "message", "alice", "bob", "01HZZZZZZZZZZZZZZZZZZZZZZ2"},
  };
  for (const Binding& other : changed) {
    SCOPED_TRACE(std::string(other.scheme) + " " + std::string(other.kind) + " " + std::string(other.sender) + ">" +
                 std::string(other.recipient) + " " + std::string(other.id));
    EXPECT_FALSE(open_from_peer(b, a_pub, PeerPurpose::kMessage, other, sealed).ok());
  }
  // The binding, and so the associated data, is unchanged here. Only the derived key differs,
  // which shows that the purpose separates keys by itself.
  EXPECT_FALSE(open_from_peer(b, a_pub, PeerPurpose::kGroupKeyWrap, bound, sealed).ok()) << "the wrap subkey";
  // Only the direction key opens it; the format-0 shared key does not.
  EXPECT_FALSE(decrypt(b, a_pub, "bob", "alice", sealed).ok());
  for (std::size_t n = 0; n < sealed.size(); ++n) {
    const Bytes cut(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(open_from_peer(b, a_pub, PeerPurpose::kMessage, bound, cut).ok()) << n << " bytes";
  }
  // With 40 sealed bytes this covers the nonce (0 to 11), the ciphertext (12 to 23) and the tag
  // (24 to 39).
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes tampered = sealed;
    tampered[i] ^= 0x01;
    EXPECT_FALSE(open_from_peer(b, a_pub, PeerPurpose::kMessage, bound, tampered).ok()) << "byte " << i;
  }
  Bytes longer = sealed;
  // The last 16 bytes are read as the tag, so one extra byte shifts the tag and lengthens the
  // ciphertext. Trailing data is refused, not ignored.
  longer.push_back(0);
  EXPECT_FALSE(open_from_peer(b, a_pub, PeerPurpose::kMessage, bound, longer).ok());
}

TEST(BoundCipher, TextFormatTellsTheFormatsApart) {
  const Bytes bytes{0x00, 0xab, 0xff};
  EXPECT_EQ(ciphertext_text(bytes), "v1:00abff");
  // A null `error` means the text must parse. For failing rows `format` and `hex` are placeholders
  // and are not compared.
  struct Case {
    const char* text;
    int format;
    const char* hex;    // the bytes, when it parses
    const char* error;  // else the error
  };
  // Positions and lengths in the errors count from after "v1:", so "v1:0" has odd length 1. A
  // leading "v" or "V" without the exact prefix is reported as an unsupported format, with at most
  // 8 characters quoted from the long row. Anything else, such as "x1:000", is treated as bare hex
  // and fails at its first bad digit.
  const Case cases[] = {
      {"v1:00abff", 1, "00abff", nullptr},
      {"v1:00ABFF", 1, "00abff", nullptr},
      {"v1:", 1, "", nullptr},
      {"00abff", 0, "00abff", nullptr},
      {"", 0, "", nullptr},
      {"v2:00", 0, nullptr, "unsupported ciphertext format: v2"},
      {"V1:00", 0, nullptr, "unsupported ciphertext format: V1"},
      {"v1", 0, nullptr, "unsupported ciphertext format: v1"},
      {"vvvvvvvvvvvvvvvvvvvvvvvv", 0, nullptr, "unsupported ciphertext format: vvvvvvvv"},
      {"v1:0", 0, nullptr, "invalid ciphertext hex: odd length 1"},
      {"v1:v1:000", 0, nullptr, "invalid ciphertext hex: invalid character 'v' at position 0"},
      {"x1:000", 0, nullptr, "invalid ciphertext hex: invalid character 'x' at position 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_ciphertext_text(c.text);
    if (c.error) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error(), c.error);
    } else {
      ASSERT_TRUE(parsed.ok()) << parsed.error();
      EXPECT_EQ(parsed->format, c.format);
      EXPECT_EQ(to_hex(parsed->bytes), c.hex);
    }
  }
}

TEST(Utf8, ErrorsNameTheIndex) {
  // A null second member means well-formed. The index names the offending byte when one is
  // present, but the start of the sequence when the text ends too soon: in "x\xe2\x82" that is 1,
  // where \xe2 stands. A surrogate is blamed on its second byte, since \xed is a valid lead byte
  // but may be followed only by 0x80 to 0x9f.
  const std::pair<const char*, const char*> cases[] = {
      {"plain ascii", nullptr},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", nullptr},
      {"ab\xff", "invalid byte 0xff at index 2"},
      {"\xc3(", "invalid byte 0x28 at index 1"},
      {"x\xe2\x82", "incomplete sequence at index 1"},
      {"\xed\xa0\x80", "invalid byte 0xa0 at index 1"},      // a surrogate
      {"\xc0\xaf", "invalid byte 0xc0 at index 0"},          // overlong
      {"\xf4\x90\x80\x80", "invalid byte 0x90 at index 1"},  // above U+10FFFF
  };
  for (const auto& [input, expected] : cases) {
    const auto problem = utf8_error(text(input));
    if (expected == nullptr) {
      // The streamed `*problem` is evaluated only when the expectation fails, and then it holds a
      // value.
      EXPECT_FALSE(problem.has_value()) << *problem;
    } else {
      ASSERT_TRUE(problem.has_value()) << input;
      EXPECT_EQ(*problem, expected);
    }
  }
}

TEST(Edwards, DecompressionCheck) {
  // The encoding is little-endian, so setting byte 0 sets y itself to a small number. Accepting y
  // = 1 matters: libsodium's crypto_core_ed25519_is_valid_point refuses small-order points and
  // could not replace this check unnoticed.
  std::array<std::uint8_t, 32> y{};
  y[0] = 1;  // the neutral element: a point, of small order
  EXPECT_TRUE(is_edwards_point(y));
  y[0] = 2;  // y = 2 has no x on the curve
  EXPECT_FALSE(is_edwards_point(y));
  y[0] = 3;
  EXPECT_TRUE(is_edwards_point(y));
  EXPECT_TRUE(is_edwards_point(A<32>("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")));
}

// The prefix is compared with a literal because the relay builds the same bytes on its side, so a
// changed constant must fail here. The nonce 00ff starts with a zero byte, showing that it is
// appended as raw bytes: 21 + 2 = 23 in all, with nothing in between.
TEST(RelayLogin, MessageIsThePrefixThenTheNonce) {
  EXPECT_EQ(kRelayLoginPrefix, "tarnwick-relay-login:");
  EXPECT_EQ(kRelayLoginPrefix.size(), 21U);
  EXPECT_EQ(to_hex(prefixed_message(kRelayLoginPrefix, H("00ff"))), to_hex(text("tarnwick-relay-login:")) + "00ff");
}

}  // namespace
}  // namespace tarnwick::crypto
