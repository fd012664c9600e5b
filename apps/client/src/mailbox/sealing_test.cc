// Sealing and opening envelopes, and the key arithmetic, on bare keys: every
// envelope a recipient must refuse is refused, and the keys made and
// deleted follow the periods.
#include "mailbox/sealing.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>

#include "util/hex.h"

namespace tarnwick::mailbox {
namespace {

struct Person {
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  std::string id;
  Person() {
    crypto_sign_keypair(pk.data(), sk.data());
    id = to_hex(pk);
  }
};

struct MailboxKey {
  std::array<std::uint8_t, 32> pub{};
  std::array<std::uint8_t, 32> secret{};
  KeyRecord record;
  MailboxKey(const Person& owner, std::int64_t from, std::int64_t until) {
    crypto_box_keypair(pub.data(), secret.data());
    std::array<std::uint8_t, kKeyIdBytes> id{};
    randombytes_buf(id.data(), id.size());
    record = {owner.id, to_hex(id), to_hex(pub), from, until, ""};
    sign(owner);
  }
  void sign(const Person& owner) {
    const Bytes message = key_record_message(record);
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), owner.sk.data());
    record.signature = to_hex(sig);
  }
};

constexpr std::int64_t kNow = 1'800'000'000;

TEST(MailboxSealing, OpensWhatWasSealedWithTheSenderInside) {
  Person alice, bob;
  MailboxKey key(bob, kNow - 10, kNow + kKeyPeriodSeconds);
  const std::string frame = R"({"type":"chat","v":1,"body":"v1:00"})";
  auto sealed = seal(key.record, alice.sk, alice.id, kNow, frame);
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  auto opened = open(sealed->envelope, key.secret, bob.id);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->sender, alice.id);
  EXPECT_EQ(opened->recipient, bob.id);
  EXPECT_EQ(opened->frame, frame);
  EXPECT_EQ(opened->sent_at, kNow);
  EXPECT_EQ(opened->envelope_id, sealed->envelope_id);
  EXPECT_EQ(*envelope_key_id(sealed->envelope), key.record.key_id);

  // A fresh ephemeral key and envelope id each time: two seals of one
  // frame share nothing but the key id.
  auto again = seal(key.record, alice.sk, alice.id, kNow, frame);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->envelope_id, sealed->envelope_id);
  EXPECT_FALSE(std::equal(sealed->envelope.begin() + 20, sealed->envelope.begin() + 52, again->envelope.begin() + 20));
  // Neither the frame nor either PeerId appears in the bytes.
  const std::string bytes(sealed->envelope.begin(), sealed->envelope.end());
  for (const std::string& secret : {frame, alice.id, bob.id}) EXPECT_EQ(bytes.find(secret), std::string::npos);
}

TEST(MailboxSealing, RefusesEveryAlteredOrMisdirectedEnvelope) {
  Person alice, bob, carol;
  MailboxKey bob_key(bob, kNow, kNow + kKeyPeriodSeconds);
  MailboxKey carol_key(carol, kNow, kNow + kKeyPeriodSeconds);
  auto sealed = seal(bob_key.record, alice.sk, alice.id, kNow, "hello");
  ASSERT_TRUE(sealed.ok());
  const Bytes& good = sealed->envelope;

  // Every byte flipped, one at a time, in the header and the body.
  for (std::size_t i = 0; i < good.size(); ++i) {
    Bytes bad = good;
    bad[i] ^= 0x01;
    auto opened = open(bad, bob_key.secret, bob.id);
    ASSERT_FALSE(opened.ok()) << "byte " << i;
  }
  Bytes cut(good.begin(), good.end() - 1);
  EXPECT_EQ(open(cut, bob_key.secret, bob.id).error(), "envelope does not open");
  EXPECT_EQ(open(Bytes(good.begin(), good.begin() + 40), bob_key.secret, bob.id).error(), "envelope too short");
  EXPECT_EQ(open(good, carol_key.secret, bob.id).error(), "envelope does not open") << "another mailbox key";

  // Carol re-seals to Bob what Alice wrote to her: its signature names
  // Carol as the recipient, so Bob refuses it.
  auto to_carol = seal(carol_key.record, alice.sk, alice.id, kNow, "for carol only");
  ASSERT_TRUE(to_carol.ok());
  auto carol_opens = open(to_carol->envelope, carol_key.secret, carol.id);
  ASSERT_TRUE(carol_opens.ok());
  EXPECT_EQ(open(to_carol->envelope, carol_key.secret, bob.id).error(), "envelope for another recipient");

  // A sender that claims another PeerId cannot sign as it.
  auto forged = seal(bob_key.record, carol.sk, alice.id, kNow, "I am alice");
  ASSERT_TRUE(forged.ok());
  EXPECT_EQ(open(forged->envelope, bob_key.secret, bob.id).error(), "envelope signature invalid");
}

TEST(MailboxSealing, SealsOnlyToASignedKeyValidNow) {
  Person alice, bob, mallory;
  MailboxKey key(bob, kNow, kNow + kKeyPeriodSeconds);
  struct Case {
    const char* what;
    std::function<void(KeyRecord&)> change;
    std::int64_t at;
    const char* error;
  };
  const Case cases[] = {
      {"valid", [](KeyRecord&) {}, kNow, nullptr},
      {"within the skew before its start", [](KeyRecord&) {}, kNow - kClockSkewSeconds, nullptr},
      {"before its start", [](KeyRecord&) {}, kNow - kClockSkewSeconds - 1, "mailbox key not valid now"},
      {"at its end", [](KeyRecord&) {}, kNow + kKeyPeriodSeconds, "mailbox key not valid now"},
      {"public key swapped", [&](KeyRecord& r) { r.public_hex = MailboxKey(bob, 0, 1).record.public_hex; }, kNow,
       "mailbox key not signed by its owner"},
      {"period stretched", [](KeyRecord& r) { r.valid_until += 1; }, kNow, "mailbox key not signed by its owner"},
      {"signed by another", [&](KeyRecord& r) { r.owner = mallory.id; }, kNow, "mailbox key not signed by its owner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeyRecord record = key.record;
    c.change(record);
    auto sealed = seal(record, alice.sk, alice.id, c.at, "x");
    if (c.error == nullptr) {
      EXPECT_TRUE(sealed.ok()) << sealed.error();
    } else {
      ASSERT_FALSE(sealed.ok());
      EXPECT_EQ(sealed.error(), c.error);
    }
  }
}

TEST(MailboxSealing, KeysCoverTheCurrentAndComingPeriodsAndGoWhenNoEnvelopeNeedsThem) {
  const std::int64_t p = kKeyPeriodSeconds;
  // No keys yet: four from now on.
  EXPECT_EQ(
      windows_to_create(kNow, std::nullopt),
      (std::vector<Window>{
          {kNow, kNow + p}, {kNow + p, kNow + 2 * p}, {kNow + 2 * p, kNow + 3 * p}, {kNow + 3 * p, kNow + 4 * p}}));
  // Keys up to four periods on: nothing, until the first has ended.
  EXPECT_TRUE(windows_to_create(kNow + 1, kNow + 4 * p).empty());
  EXPECT_TRUE(windows_to_create(kNow + p - 1, kNow + 4 * p).empty());
  EXPECT_EQ(windows_to_create(kNow + p, kNow + 4 * p), (std::vector<Window>{{kNow + 4 * p, kNow + 5 * p}}));
  // Away for ten periods: the old run has ended, a new one starts now.
  EXPECT_EQ(windows_to_create(kNow + 10 * p, kNow + 4 * p).size(), 4U);
  EXPECT_EQ(windows_to_create(kNow + 10 * p, kNow + 4 * p).front(), (Window{kNow + 10 * p, kNow + 11 * p}));

  // An envelope sealed in the key's last second waits at most the time to
  // live: the key goes only after that (and the skew).
  const std::int64_t until = kNow + p;
  EXPECT_FALSE(deletable(until, until));
  EXPECT_FALSE(deletable(until, until + kEnvelopeTtlSeconds));
  EXPECT_FALSE(deletable(until, until + kEnvelopeTtlSeconds + kClockSkewSeconds - 1));
  EXPECT_TRUE(deletable(until, until + kEnvelopeTtlSeconds + kClockSkewSeconds));
}

TEST(MailboxSealing, OwnerTextIsTheRelays) {
  EXPECT_EQ(owner_message("collect", "ab", "cd", "0\n50"), "tarnwick-mailbox-owner-v1\ncollect\nab\ncd\n0\n50");
}

}  // namespace
}  // namespace tarnwick::mailbox
