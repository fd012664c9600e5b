/*
 * Pins the credential derivation to fixed outputs and checks the key file both ways. The identity
 * tests compare public keys, first with recorded values, then with a direct libargon2 call, then
 * between near-identical credentials. The key file test seals a random seed, opens it again, and
 * feeds decrypt_key damaged blobs to match each error text. The tests share no state and can run
 * in any order.
 */
#include "identity/credential.h"

#include <gtest/gtest.h>

#include "util/hex.h"

namespace tarnwick::identity::credential {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Known answer, computed once with this implementation and kept: any change
// of the identity label, the Argon2id parameters or the derivation changes
// every user's identity, and must fail here first.
TEST(Credential, KnownAnswer) {
  // The parameters are compared with literals first, so a changed constant is reported by name and
  // not just as a different key.
  EXPECT_EQ(kIdentityLabel, "tarnwick:");
  EXPECT_EQ(kArgon2MemoryKiB, 19456U);
  EXPECT_EQ(kArgon2TimeCost, 2U);
  EXPECT_EQ(kArgon2Lanes, 1U);
  EXPECT_EQ(kArgon2Version, 0x13U);
  auto id = derive_identity("alice", "correct horse battery staple");
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ((*id)->public_key_hex(), "e011a4a2af935fa65f6eed62668db5f15ef9cfe08d642927e2058f1d4c4a5225");
  // The X25519 key comes from SHA-512 of the seed, a separate path that the Ed25519 value above
  // would not cover.
  EXPECT_EQ(to_hex((*id)->x25519_public), "e080750d5087c36761b34f0da35b903b5768635d6a8301abbec1e30614f8e215");
}

// The salt is the label followed by the username, and the seed is the bare
// libargon2 call with the pinned parameters.
TEST(Credential, DerivationIsArgon2idOverLabelAndUsername) {
  // An empty username is accepted and leaves the 9-byte label as the whole salt.
  EXPECT_EQ(identity_salt(""), bytes_of("tarnwick:"));
  EXPECT_EQ(identity_salt("bob"), bytes_of("tarnwick:bob"));
  std::array<std::uint8_t, 32> seed{};
  const std::string password = "pw";
  const std::string salt = "tarnwick:bob";
  // Literals stand here in place of the header's constants, so the expected seed does not follow a
  // change made there. The order is passes, memory in KiB, lanes.
  ASSERT_EQ(argon2id_hash_raw(2, 19456, 1, password.data(), password.size(), salt.data(), salt.size(), seed.data(),
                              seed.size()),
            ARGON2_OK);
  // derive_identity does not hand out its seed, so the two seeds are compared through the public
  // keys they produce.
  EXPECT_EQ((*derive_identity("bob", "pw"))->public_key_hex(), Identity::from_secret_bytes(seed)->public_key_hex());
}

TEST(Credential, DifferentSpellingsGiveDifferentIdentities) {
  const std::string reference = (*derive_identity("Zoe", "password1"))->public_key_hex();
  // Repeating the same input must match first; otherwise the inequality checks below would also
  // pass for a derivation that varied from call to call.
  EXPECT_EQ((*derive_identity("Zoe", "password1"))->public_key_hex(), reference) << "deterministic";
  struct Case {
    const char* name;
    const char* username;
    const char* password;
  };
  const Case cases[] = {
      {"letter case of the username", "zoe", "password1"},
      {"letter case of the password", "Zoe", "Password1"},
      {"trailing space", "Zoe ", "password1"},
      {"empty username", "", "password1"},
  };
  for (const Case& c : cases) {
    auto id = derive_identity(c.username, c.password);
    ASSERT_TRUE(id.ok()) << c.name;
    EXPECT_NE((*id)->public_key_hex(), reference) << c.name;
  }
  // Unicode normal forms are not unified: NFC "é" against NFD "e" + U+0301.
  EXPECT_NE((*derive_identity("Jos\xc3\xa9", "pw"))->public_key_hex(),
            (*derive_identity("Jose\xcc\x81", "pw"))->public_key_hex());
  // The same pair of spellings again, now in the password, which reaches Argon2id as raw bytes
  // too.
  EXPECT_NE((*derive_identity("u", "Jos\xc3\xa9"))->public_key_hex(),
            (*derive_identity("u", "Jose\xcc\x81"))->public_key_hex());
}

TEST(KeyFile, EncryptAndDecrypt) {
  std::array<std::uint8_t, 32> seed{};
  randombytes_buf(seed.data(), seed.size());
  auto a = encrypt_key(seed, "pw");
  auto b = encrypt_key(seed, "pw");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 76U);
  EXPECT_NE(*a, *b) << "fresh salt and nonce";
  // Both blobs differ yet must open to the same seed, since each carries its own salt and nonce.
  for (const auto* blob : {&*a, &*b}) {
    Seed out;
    ASSERT_TRUE(decrypt_key(*blob, "pw", out).ok());
    EXPECT_EQ(out.bytes, seed);
  }

  // A blob whose plaintext is 31 bytes long: the right cipher, the wrong length.
  std::array<std::uint8_t, 16> salt{};
  crypto::Key key;
  ASSERT_TRUE(argon2id(bytes_of("pw"), salt, key.bytes).ok());
  // Sealing 31 bytes gives 12 + 31 + 16 = 59 bytes, so with the salt the blob has 75.
  auto short_plain = crypto::encrypt_with_key(key.span(), std::vector<std::uint8_t>(31, 7));
  std::vector<std::uint8_t> wrong_length(salt.size() + short_plain->size());
  std::copy(short_plain->begin(), short_plain->end(), wrong_length.begin() + 16);  // the salt is zeros

  std::vector<std::uint8_t> flipped = *a;
  // Byte 40 lies past the 28-byte header, at offset 12 of the ciphertext, so the tag check must
  // fail.
  flipped[40] ^= 1U;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> blob;
    const char* password;
    const char* error;
  };
  // The lengths sit on the boundaries: 27 is the last one refused by size, 28 leaves a bare nonce,
  // 43 is one byte short of salt, nonce and tag (44), and 75 loses the last tag byte. The final
  // case is also 75 bytes long but carries a valid tag, so it gets as far as the length check.
  const Case cases[] = {
      {"empty", {}, "pw", "encrypted key blob too short"},
      {"27 bytes", std::vector<std::uint8_t>(a->begin(), a->begin() + 27), "pw", "encrypted key blob too short"},
      {"28 bytes", std::vector<std::uint8_t>(a->begin(), a->begin() + 28), "pw",
       "wrong password or corrupted key file"},
      {"43 bytes", std::vector<std::uint8_t>(a->begin(), a->begin() + 43), "pw",
       "wrong password or corrupted key file"},
      {"75 bytes", std::vector<std::uint8_t>(a->begin(), a->begin() + 75), "pw",
       "wrong password or corrupted key file"},
      {"wrong password", *a, "pW", "wrong password or corrupted key file"},
      {"altered byte", flipped, "pw", "wrong password or corrupted key file"},
      {"31-byte seed inside", wrong_length, "pw", "decrypted key has wrong length"},
  };
  for (const Case& c : cases) {
    Seed out;
    auto opened = decrypt_key(c.blob, c.password, out);
    ASSERT_FALSE(opened.ok()) << c.name;
    // The whole text is compared, so rewording an error in decrypt_key means changing this table
    // as well.
    EXPECT_EQ(opened.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::identity::credential
