/*
 * Checks the crypto helpers the relay builds its login on: hex conversion, peer id validation,
 * signatures, TURN credentials and the key file. Signatures are made with test identities and
 * checked against the same login message the protocol uses. Most cases change one property of a
 * good input, so a refusal can be traced to that property.
 */
#include "crypto.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "protocol.hpp"
#include "test_keys.hpp"

using namespace relay;

class CryptoTest : public ::testing::Test {
 protected:
  void SetUp() override { crypto::init(); }
};

TEST_F(CryptoTest, HexRoundTripAndRejects) {
  const unsigned char bytes[] = {0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(crypto::to_hex(bytes, 4), "00abff10");
  // Decoding takes either case, while a peer id must be lower case.
  auto back = crypto::from_hex("00ABff10");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::vector<unsigned char>(bytes, bytes + 4));
  // An odd number of digits fails, as do characters outside hex.
  EXPECT_FALSE(crypto::from_hex("abc"));
  EXPECT_FALSE(crypto::from_hex("zz"));
  EXPECT_EQ(crypto::random_hex(32).size(), 64u);
  EXPECT_NE(crypto::random_hex(32), crypto::random_hex(32));
}

TEST_F(CryptoTest, PeerIdValidity) {
  relay::testing::identity a;
  EXPECT_TRUE(crypto::is_valid_peer_id(a.id()));
  std::string upper = a.id();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An id made of digits alone would not change in upper case and would still be valid.
  if (upper != a.id()) {
    EXPECT_FALSE(crypto::is_valid_peer_id(upper)) << "upper-case hex is not a PeerId";
  }
  EXPECT_FALSE(crypto::is_valid_peer_id(a.id().substr(2)));
  EXPECT_FALSE(crypto::is_valid_peer_id(std::string(64, 'g')));
  // The identity point and a non-canonical encoding are not usable keys.
  EXPECT_FALSE(crypto::is_valid_peer_id("0100000000000000000000000000000000000000000000000000000000000000"));
  EXPECT_FALSE(crypto::is_valid_peer_id(std::string(64, 'f')));
}

TEST_F(CryptoTest, SignAndVerify) {
  relay::testing::identity a, b;
  const std::string nonce = crypto::random_hex(32);
  const auto msg = protocol::login_message(*crypto::from_hex(nonce));
  const std::string sig = a.sign_nonce(nonce);
  EXPECT_EQ(sig.size(), 128u);
  EXPECT_TRUE(crypto::verify(a.id(), msg, sig));
  EXPECT_FALSE(crypto::verify(b.id(), msg, sig));
  std::string bad = sig;
  // Swaps in another valid hex digit, so the check fails on the signature itself and not on
  // decoding.
  bad[0] = bad[0] == '0' ? '1' : '0';
  EXPECT_FALSE(crypto::verify(a.id(), msg, bad));
  EXPECT_FALSE(crypto::verify(a.id(), msg, sig.substr(2)));
  EXPECT_FALSE(crypto::verify(a.id(), msg, "not hex"));
}

TEST_F(CryptoTest, TurnCredentialIsCoturnsHmacSha1Base64) {
  // RFC 2104 style known answer: HMAC-SHA1("key", "The quick brown fox jumps over the lazy dog").
  EXPECT_EQ(crypto::turn_credential("key", "The quick brown fox jumps over the lazy dog"),
            "3nybhbi3iqa8ino29wqQcBydtNk=");
}

TEST_F(CryptoTest, KeyFileIsCreatedOnceAndReloaded) {
  const auto path = std::filesystem::temp_directory_path() / ("relay-key-" + crypto::random_hex(6));
  // The flag allows creating a missing file; with false, a missing or unreadable key throws.
  const auto k1 = crypto::load_or_create_key(path.string(), true);
  EXPECT_EQ((std::filesystem::status(path).permissions() & std::filesystem::perms::group_read),
            std::filesystem::perms::none);
  const auto k2 = crypto::load_or_create_key(path.string(), false);
  EXPECT_EQ(k1.public_hex(), k2.public_hex());
  // The temporary stream truncates the file and closes at the end of this statement, so the bad
  // content is on disk before the next load.
  std::ofstream(path) << "nonsense\n";
  EXPECT_THROW(crypto::load_or_create_key(path.string(), false), std::runtime_error);
  std::filesystem::remove(path);
  EXPECT_THROW(crypto::load_or_create_key(path.string(), false), std::runtime_error);
}
