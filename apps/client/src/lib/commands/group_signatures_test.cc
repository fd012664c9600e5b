// The group signatures through the command layer: each binds its own prefix,
// so neither kind verifies as the other, nor as any other signature the
// identity makes.
#include "lib/commands/group_signatures.h"

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "lib/commands/test_client.h"
#include "test_support.h"
#include "util/hex.h"

namespace tarnwick::crypto {
namespace {

using testing::TempDir;

using Signer = testing::CommandClient;

// Both identities are set up once for the whole suite, because a setup derives its key by
// deliberately slow password hashing. The tests share them, so a test must leave them unlocked and
// unchanged.
class GroupSignatures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a = new Signer();
    b = new Signer();
    a->setup("alice", "alice-password");
    b->setup("bob", "bob-password");
  }
  static void TearDownTestSuite() {
    delete a;
    delete b;
  }
  static Signer* a;
  static Signer* b;
};
Signer* GroupSignatures::a = nullptr;
Signer* GroupSignatures::b = nullptr;

struct Kind {
  const char* sign;
  const char* verify;
  std::string_view prefix;
  std::size_t max_bytes;
};

// The prefixes and limits are written out here, not taken from the header's constants, so changing
// a constant there fails the tests instead of moving both sides together.
const Kind kKinds[] = {
    {"sign_group_message", "verify_group_message", "tarnwick-group-message-v1:", 65536},
    {"sign_group_state", "verify_group_state", "tarnwick-group-state-v1:", 65536},
};

TEST_F(GroupSignatures, EachKindSignsItsPrefixAndTheTextAndNothingElse) {
  Bytes text(300);
  randombytes_buf(text.data(), text.size());
  // A peer id is the hex of the Ed25519 public key, so it can be handed to libsodium once decoded.
  const Bytes pk = *from_hex(a->peer_id());
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.sign);
    const std::string sig = a->text(kind.sign, {{"messageHex", to_hex(text)}});
    ASSERT_EQ(sig.size(), 128U);
    const Bytes raw = *from_hex(sig);
    Bytes message(kind.prefix.begin(), kind.prefix.end());
    message.insert(message.end(), text.begin(), text.end());
    // libsodium checks the signature directly, without the verify command. The signed bytes are
    // the prefix followed by the text: 26 + 300 = 326 for a message, 24 + 300 = 324 for a state.
    EXPECT_EQ(crypto_sign_verify_detached(raw.data(), message.data(), message.size(), pk.data()), 0);
    EXPECT_NE(crypto_sign_verify_detached(raw.data(), text.data(), text.size(), pk.data()), 0) << "the bare text";

    // The checks all run in the first client, whoever the peer is, since the key comes from the
    // `peerId` argument.
    auto verify = [&](const char* command, const std::string& peer, const Bytes& t, const std::string& s) {
      return a->ok(command, {{"peerId", peer}, {"messageHex", to_hex(t)}, {"signatureHex", s}});
    };
    EXPECT_EQ(verify(kind.verify, a->peer_id(), text, sig), Json(true));
    EXPECT_EQ(verify(kind.verify, b->peer_id(), text, sig), Json(false)) << "another identity";
    // Flips the lowest bit of every eleventh byte, 28 positions from 0 to 297. Each altered text
    // must give false and not an error, since its form is still correct.
    for (std::size_t i = 0; i < text.size(); i += 11) {
      Bytes t = text;
      t[i] ^= 0x01;
      EXPECT_EQ(verify(kind.verify, a->peer_id(), t, sig), Json(false));
    }
    Bytes shorter(text.begin(), text.end() - 1);
    EXPECT_EQ(verify(kind.verify, a->peer_id(), shorter, sig), Json(false));
    // Neither a device proof over the same text, nor the other group kind.
    EXPECT_EQ(a->ok("verify_device_proof",
                    {{"peerId", a->peer_id()},
                     {"messageHex", to_hex(Bytes(text.begin(), text.begin() + 100))},
                     {"signatureHex",
                      a->text(kind.sign, {{"messageHex", to_hex(Bytes(text.begin(), text.begin() + 100))}})}}),
              Json(false));
    for (const Kind& other : kKinds) {
      // This compares pointers, not text, which is enough because both sides come from the same
      // table.
      if (other.sign == kind.sign) continue;
      EXPECT_EQ(verify(other.verify, a->peer_id(), text, sig), Json(false)) << other.verify;
      // Ed25519 signatures are deterministic, so two different signatures over the same text show
      // that the prefix took part.
      EXPECT_NE(a->text(other.sign, {{"messageHex", to_hex(text)}}), sig);
    }
  }
  // A key exchange signs the bare key: its signature is none of the group kinds'.
  const Bytes key(text.begin(), text.begin() + 32);
  const std::string exchange = a->text("sign_key_exchange", {{"x25519PublicHex", to_hex(key)}});
  for (const Kind& kind : kKinds) {
    EXPECT_EQ(a->ok(kind.verify, {{"peerId", a->peer_id()}, {"messageHex", to_hex(key)}, {"signatureHex", exchange}}),
              Json(false));
  }
}

TEST_F(GroupSignatures, RefusesWhatIsNotATextOrNotAKey) {
  // 128 zeros are valid hex of the right length, so the signature does not cause the errors
  // expected for the other arguments.
  const std::string sig(128, '0');
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.sign);
    // The long row is 131074 digits, which decode to 65537 bytes, one over the limit. "abc" fails
    // earlier, in the hex decoder.
    const std::pair<std::string, std::string> sign_errors[] = {
        {"", "invalid message: empty"},
        {std::string(2 * (kind.max_bytes + 1), 'a'), "invalid message: " + std::to_string(kind.max_bytes + 1) +
                                                         " bytes, more than " + std::to_string(kind.max_bytes)},
        {"abc", "invalid message hex: odd length 3"},
    };
    for (const auto& [arg, error] : sign_errors) EXPECT_EQ(a->fail(kind.sign, {{"messageHex", arg}}), error);
    // Exactly 65536 bytes are still accepted, so the limit is inclusive.
    EXPECT_EQ(a->text(kind.sign, {{"messageHex", std::string(2 * kind.max_bytes, 'a')}}).size(), 128U);
    EXPECT_EQ(a->fail(kind.verify, {{"peerId", "00"}, {"messageHex", "00"}, {"signatureHex", sig}}),
              "ed25519 public key must be 32 bytes");
    EXPECT_EQ(a->fail(kind.verify, {{"peerId", a->peer_id()}, {"messageHex", "00"}, {"signatureHex", "00"}}),
              "signature must be 64 bytes");
    EXPECT_EQ(a->fail(kind.verify, {{"peerId", a->peer_id()}, {"messageHex", ""}, {"signatureHex", sig}}),
              "invalid message: empty");
  }
  // This client was never set up. The message "00" is valid, which leaves the absent identity as
  // the reason to refuse.
  Signer locked;
  for (const Kind& kind : kKinds) EXPECT_EQ(locked.fail(kind.sign, {{"messageHex", "00"}}), "No identity loaded");
}

}  // namespace
}  // namespace tarnwick::crypto
