// The mailbox commands on real stores and identities, with the store's clock
// set by the test: keys rotate and go, envelopes open once, secrets stay
// sealed in the file, and the queue survives a restart of the store.
#include "lib/commands/mailbox.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <iterator>

#include "lib/commands/db_test_store.h"
#include "mailbox/sealing.h"
#include "util/hex.h"

namespace tarnwick::mailbox {
namespace {

using testing::TestStore;

// The fixed start of the test clock. The validity and expiry times below are offsets from it, so
// no result depends on the day the tests run.
constexpr std::int64_t kStart = 1'800'000'000;

// One identity on a store of its own. The clock is set before the identity is made, and `name`
// also gives the password: "henry" gets "henry-password", which the rotation test relies on.
// `peer_id` is read once, here, so after rotate_identity it still holds the old public key.
struct Client {
  TestStore store;
  std::string peer_id;
  explicit Client(const char* name) {
    store.set_time(kStart);
    store.ok("setup_identity", std::string(R"({"username":")") + name + R"(","password":")" + name +
                                   R"(-password","displayName":")" + name + R"("})");
    peer_id = store.ok("get_identity_info")["public_key"].get<std::string>();
  }
  Json call_ok(std::string_view command, const Json& args = Json::object()) { return store.ok(command, args.dump()); }
  // For calls that must fail: gives back the error text for the caller to compare. An unexpected
  // success is recorded as a test failure and gives "", so the error of a successful result is
  // never read.
  std::string error(std::string_view command, const Json& args = Json::object()) {
    auto result = store.call(command, args.dump());
    EXPECT_FALSE(result.ok()) << command << " gave " << (result.ok() ? result->dump() : "");
    return result.ok() ? "" : result.error();
  }
};

// Alice and Bob are made once for the whole suite and shared by its tests, so rows that one test
// leaves are there for the next. A test that counts rows, tokens or queue entries therefore makes
// a Client of its own.
class MailboxCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    alice = new Client("alice");
    bob = new Client("bob");
  }
  static void TearDownTestSuite() {
    delete alice;
    delete bob;
  }
  // Only the clocks go back to the start, because some tests move them far ahead. What an earlier
  // test wrote to the two stores stays.
  void SetUp() override {
    alice->store.set_time(kStart);
    bob->store.set_time(kStart);
  }
  static Client* alice;
  static Client* bob;
};
Client* MailboxCommands::alice = nullptr;
Client* MailboxCommands::bob = nullptr;

// Hands the recipient's current keys straight to the sender. Two clocks take part: that of `to`
// decides which keys are offered, that of `from` which of them is valid for sealing, so a test
// that moves only one of them changes only that half.
Json seal_to(Client& from, Client& to, const std::string& frame) {
  const Json keys = to.call_ok("mailbox_keys");
  return from.call_ok("mailbox_seal", {{"recipientPeerId", to.peer_id}, {"keys", keys}, {"frame", frame}});
}

// Follows the first key through three clock settings: offered, ended but kept, and removed. The
// count in the last step comes after another mailbox_keys call, since that call does the clearing.
TEST_F(MailboxCommands, KeysRotateWithTheClockAndTheirPrivateKeysGoAfterTheTimeToLive) {
  Client owner("carol");
  const Json first = owner.call_ok("mailbox_keys");
  ASSERT_EQ(first.size(), static_cast<std::size_t>(kKeysAhead));
  // The first period begins at the moment of the first call, and its end is exactly one period
  // later.
  EXPECT_EQ(first[0]["validFrom"], kStart);
  EXPECT_EQ(first[0]["validUntil"], kStart + kKeyPeriodSeconds);
  for (const Json& k : first) {
    EXPECT_EQ(k["owner"], owner.peer_id);
    // Rebuilt from the JSON field by field, so the signature is checked over the values a sender
    // would be given. A field of the wrong JSON type would throw in the conversion.
    KeyRecord record{k["owner"], k["keyId"], k["publicKey"], k["validFrom"], k["validUntil"], k["signature"]};
    EXPECT_TRUE(key_record_signed(record));
  }
  EXPECT_EQ(owner.call_ok("mailbox_keys"), first) << "the same keys until one has ended";

  // A week on: the first key is no longer offered, one more comes.
  owner.store.set_time(kStart + kKeyPeriodSeconds);
  // The end of a period is exclusive: with the clock exactly on the first key's validUntil, that
  // key has already left the list and the former second one leads it.
  const Json second = owner.call_ok("mailbox_keys");
  ASSERT_EQ(second.size(), static_cast<std::size_t>(kKeysAhead));
  EXPECT_EQ(second[0]["keyId"], first[1]["keyId"]);
  EXPECT_EQ(owner.store.integer("SELECT count(*) FROM mailbox_keys"), kKeysAhead + 1)
      << "the ended key's private half stays while envelopes sealed to it may wait";

  // Its time to live (and the skew) past its end: gone from the store.
  owner.store.set_time(kStart + kKeyPeriodSeconds + kEnvelopeTtlSeconds + kClockSkewSeconds);
  owner.call_ok("mailbox_keys");
  // Asks for the one key by its id and not for a total, because the later call may also have added
  // keys for new periods.
  EXPECT_EQ(owner.store.integer("SELECT count(*) FROM mailbox_keys WHERE key_id = '" +
                                first[0]["keyId"].get<std::string>() + "'"),
            0);
  // No private key is stored in the clear.
  EXPECT_EQ(owner.store.integer("SELECT count(*) FROM mailbox_keys WHERE secret NOT LIKE 'v1:%'"), 0);
}

// Takes one envelope through open, open again, mark and refusal, then a second one past the life
// of its key. Both are sealed while the two clocks stand at kStart, so they use the first key Bob
// offers.
TEST_F(MailboxCommands, AnEnvelopeOpensOnceAndOnlyWhileItsKeyIsKept) {
  const std::string frame = R"({"type":"chat-message","v":1,"id":"01J0000000000000000000000A"})";
  const Json sealed = seal_to(*alice, *bob, frame);
  const Json opened = bob->call_ok("mailbox_open", {{"envelope", sealed["envelope"]}});
  EXPECT_EQ(opened["senderPeerId"], alice->peer_id);
  EXPECT_EQ(opened["frame"], frame);
  EXPECT_EQ(opened["envelopeId"], sealed["envelopeId"]);
  // Until it is marked handled it opens again (a crash before the frame was
  // stored loses nothing); after that a relay replaying it gets nowhere.
  bob->call_ok("mailbox_open", {{"envelope", sealed["envelope"]}});
  // Opening by itself does not block a second opening; this call does. A caller must therefore
  // store the frame first and mark the envelope afterwards.
  bob->call_ok("mailbox_mark_opened", {{"envelopeId", opened["envelopeId"]}, {"keyId", opened["keyId"]}});
  EXPECT_EQ(bob->error("mailbox_open", {{"envelope", sealed["envelope"]}}), "envelope already opened");

  // Alice cannot open what is sealed to Bob's mailbox: the key is not hers.
  EXPECT_EQ(alice->error("mailbox_open", {{"envelope", sealed["envelope"]}}), "unknown mailbox key");
  EXPECT_EQ(bob->error("mailbox_open", {{"envelope", "not base64!"}}), "invalid envelope base64");

  // An envelope that waited past its key's time to live is refused.
  const Json late = seal_to(*alice, *bob, frame);
  // Bob's clock has not moved since the sealing, so the first key offered is still the one `late`
  // was sealed to. The limit is exclusive too: at exactly validUntil plus time to live plus skew
  // the envelope is refused.
  const std::int64_t until = bob->call_ok("mailbox_keys")[0]["validUntil"].get<std::int64_t>();
  bob->store.set_time(until + kEnvelopeTtlSeconds + kClockSkewSeconds);
  EXPECT_EQ(bob->error("mailbox_open", {{"envelope", late["envelope"]}}), "mailbox key expired");
  bob->call_ok("mailbox_keys");
  // The same envelope now gets another error. Before, the key was still stored and found to be too
  // old; the mailbox_keys call in between removed it, so its id is no longer known.
  EXPECT_EQ(bob->error("mailbox_open", {{"envelope", late["envelope"]}}), "unknown mailbox key");
}

// Sealing picks a key by owner and by the sender's clock. Only Alice's clock moves here; the
// recipient's stays at kStart, and her key list is fetched once and reused.
TEST_F(MailboxCommands, SealingNeedsAKeyOfTheRecipientValidNow) {
  Client recipient("gina");
  const Json keys = recipient.call_ok("mailbox_keys");
  EXPECT_EQ(alice->error("mailbox_seal", {{"recipientPeerId", alice->peer_id}, {"keys", keys}, {"frame", "x"}}),
            "no valid mailbox key")
      << "one peer's keys do not serve for another";
  // The periods follow one another, so the last key ends at kStart + kKeysAhead *
  // kKeyPeriodSeconds. The clock stands exactly on that end, which no longer counts as valid.
  alice->store.set_time(kStart + kKeysAhead * kKeyPeriodSeconds);
  EXPECT_EQ(alice->error("mailbox_seal", {{"recipientPeerId", recipient.peer_id}, {"keys", keys}, {"frame", "x"}}),
            "no valid mailbox key")
      << "every key the recipient gave has ended";
  // Five seconds into the second period: keys[0] has ended and keys[1] has begun, so the choice
  // must move on from the head of the list.
  alice->store.set_time(kStart + kKeyPeriodSeconds + 5);
  const Json sealed =
      alice->call_ok("mailbox_seal", {{"recipientPeerId", recipient.peer_id}, {"keys", keys}, {"frame", "x"}});
  EXPECT_EQ(sealed["keyId"], keys[1]["keyId"]) << "the key of the present period";
}

TEST_F(MailboxCommands, OwnerSignaturesVerifyAsTheRelayChecksThemAndOnlyForOwnMailboxes) {
  Client owner("dave");
  const Json first = owner.call_ok("mailbox_owner");
  // An empty relay means that none has been set yet. The mailbox id and the owner key exist before
  // that.
  EXPECT_EQ(first["relay"], "");
  EXPECT_EQ(first["mailboxId"].get<std::string>().size(), 64U);
  EXPECT_NE(first["mailboxId"], owner.peer_id);
  EXPECT_EQ(owner.call_ok("mailbox_owner"), first);
  const std::string nonce(64, 'a');
  // Signs through the command, then rebuilds the message with owner_message and checks it with
  // libsodium directly. The key is taken from `first` whichever mailbox is passed, so the check on
  // `moved` further down also shows that a move keeps the owner key.
  const auto verifies = [&](const Json& mailbox, const std::string& op, const std::string& args) {
    const std::string sig =
        owner
            .call_ok("mailbox_sign_owner",
                     {{"op", op}, {"mailboxId", mailbox["mailboxId"]}, {"nonce", nonce}, {"args", args}})
            .get<std::string>();
    const std::string text = owner_message(op, mailbox["mailboxId"].get<std::string>(), nonce, args);
    auto key = from_hex(first["ownerKey"].get<std::string>());
    auto signature = from_hex(sig);
    return crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(text.data()),
                                       text.size(), key->data()) == 0;
  };
  EXPECT_TRUE(verifies(first, "create", first["ownerKey"]));
  // Several arguments travel as one text, parted by a newline, and the signature covers that text
  // as it stands.
  EXPECT_TRUE(verifies(first, "collect", "0\n100"));
  // The id has the right length but names no mailbox of this store, so the refusal comes from the
  // ownership check and not from the format.
  EXPECT_EQ(owner.error("mailbox_sign_owner",
                        {{"op", "collect"}, {"mailboxId", std::string(64, 'b')}, {"nonce", nonce}, {"args", ""}}),
            "not this identity's mailbox");
  EXPECT_EQ(owner.error("mailbox_sign_owner",
                        {{"op", "register"}, {"mailboxId", first["mailboxId"]}, {"nonce", nonce}, {"args", ""}}),
            "invalid op: register");

  // The first relay set keeps the id; a move gets a new one and keeps the
  // old one signable, to empty and delete it.
  const Json placed = owner.call_ok("mailbox_set_relay", {{"relay", "ws://127.0.0.1:1"}});
  // The relay was still empty, so this call only fills it in. The next one replaces a relay
  // already set, and that is what makes a new id.
  EXPECT_EQ(placed["mailboxId"], first["mailboxId"]);
  const Json moved = owner.call_ok("mailbox_set_relay", {{"relay", "ws://127.0.0.1:2"}});
  EXPECT_NE(moved["mailboxId"], first["mailboxId"]);
  EXPECT_EQ(moved["previous"]["mailboxId"], first["mailboxId"]);
  EXPECT_EQ(moved["previous"]["relay"], "ws://127.0.0.1:1");
  EXPECT_TRUE(verifies(first, "delete", ""));
  EXPECT_TRUE(verifies(moved, "collect", "0\n1"));
  EXPECT_EQ(owner.error("mailbox_set_relay", {{"relay", "http://x"}}),
            "invalid relay: expected a ws:// or wss:// address");
}

TEST_F(MailboxCommands, TokensAndPeerInfos) {
  Client owner("erin");
  const std::string token = owner.call_ok("mailbox_peer_token", {{"peerId", alice->peer_id}}).get<std::string>();
  EXPECT_EQ(token.size(), 64U);
  EXPECT_EQ(owner.call_ok("mailbox_peer_token", {{"peerId", alice->peer_id}}), token);
  EXPECT_NE(owner.call_ok("mailbox_peer_token", {{"peerId", bob->peer_id}}), token) << "one token per peer";
  // Two and not three: asking again for Alice's token returned the stored one without adding a
  // row.
  EXPECT_EQ(owner.call_ok("mailbox_tokens").size(), 2U);
  EXPECT_EQ(owner.call_ok("mailbox_withdraw_token", {{"peerId", alice->peer_id}}), token);
  // Withdrawing gives back the token that was removed. With nothing left to withdraw, the answer
  // is null and not an error.
  EXPECT_TRUE(owner.call_ok("mailbox_withdraw_token", {{"peerId", alice->peer_id}}).is_null());

  const std::string info = R"({"relay":"ws://127.0.0.1:1","mailboxId":"ab"})";
  // The signing command takes the text as hex, the saving one takes it as it is. Both must stand
  // for the same bytes, or the signature does not match.
  const std::string info_hex = to_hex(std::span(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()));
  const Json signature = owner.call_ok("mailbox_sign_info", {{"messageHex", info_hex}});
  alice->call_ok("mailbox_save_peer", {{"peerId", owner.peer_id}, {"info", info}, {"signature", signature}});
  const Json peers = alice->call_ok("mailbox_get_peers");
  ASSERT_FALSE(peers.empty());
  bool found = false;
  // Searched for and not indexed, since Alice's store is shared and may hold other peers.
  for (const Json& p : peers) found = found || (p["peerId"] == owner.peer_id && p["info"] == info);
  EXPECT_TRUE(found);
  // With one space added the JSON means the same, yet it is refused: the signature covers the
  // bytes of the text, not its parsed value.
  EXPECT_EQ(
      alice->error("mailbox_save_peer", {{"peerId", owner.peer_id}, {"info", info + " "}, {"signature", signature}}),
      "mailbox info signature invalid");
  EXPECT_EQ(alice->error("mailbox_save_peer", {{"peerId", bob->peer_id}, {"info", info}, {"signature", signature}}),
            "mailbox info signature invalid")
      << "a peer's info signed by another";
}

TEST_F(MailboxCommands, TheOutboxKeepsItsOrderAndItsFramesSealedInTheFile) {
  Client sender("frank");
  const char* texts[] = {"first secret words", "second secret words", "third secret words"};
  for (int i = 0; i < 3; ++i) {
    // The ids count down, f2, f1, f0, while the texts go in first to third. A list sorted by id
    // would come out reversed and fail below.
    sender.call_ok("mailbox_outbox_add",
                   {{"id", "f" + std::to_string(2 - i)}, {"peerId", bob->peer_id}, {"frame", texts[i]}});
  }
  // Adding an id that is already queued succeeds but changes nothing: f2 keeps its first text and
  // its place at the head.
  sender.call_ok("mailbox_outbox_add", {{"id", "f2"}, {"peerId", bob->peer_id}, {"frame", "changed"}});
  sender.call_ok("mailbox_outbox_failed", {{"id", "f1"}, {"error", "full"}});
  Json list = sender.call_ok("mailbox_outbox_list");
  ASSERT_EQ(list.size(), 3U);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(list[i]["frame"], texts[i]) << "in the order queued, the first kept";
  // f1 was queued second, so it stands at index 1. The failed attempt is counted and its error
  // kept, while the entry stays in its place.
  EXPECT_EQ(list[1]["attempts"], 1);
  EXPECT_EQ(list[1]["lastError"], "full");
  sender.call_ok("mailbox_outbox_remove", {{"ids", {"f1"}}});
  list = sender.call_ok("mailbox_outbox_list");
  ASSERT_EQ(list.size(), 2U);
  EXPECT_EQ(list[1]["frame"], texts[2]);

  std::string bytes;
  // Recent writes may still be only in SQLite's write-ahead log, so both files are searched. A
  // file that cannot be opened adds nothing, and the check that `bytes` is not empty keeps the
  // search from passing on no data.
  for (const char* name : {"tarnwick.db", "tarnwick.db-wal"}) {
    std::ifstream file(sender.store.dir() / name, std::ios::binary);
    bytes.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  ASSERT_FALSE(bytes.empty());
  for (const char* text : texts) EXPECT_EQ(bytes.find(text), std::string::npos) << text;
}

TEST_F(MailboxCommands, TextsWaitingForAKeyKeepTheirOrderSealedAndBounded) {
  Client writer("grace");
  const char* texts[] = {"first waiting words", "second waiting words", "third waiting words"};
  for (int i = 0; i < 3; ++i) {
    // As in the outbox test, the ids run against the order of the texts: p2 holds the first one
    // and p0 the third.
    writer.call_ok("pending_put", {{"id", "p" + std::to_string(2 - i)}, {"target", bob->peer_id}, {"text", texts[i]}});
  }
  writer.call_ok("pending_put", {{"id", "p2"}, {"target", bob->peer_id}, {"text", "changed"}});
  Json list = writer.call_ok("pending_list");
  ASSERT_EQ(list.size(), 3U);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(list[i]["text"], texts[i]) << "in the order put, the first kept";
    EXPECT_EQ(list[i]["target"], bob->peer_id);
  }

  std::string bytes;
  for (const char* name : {"tarnwick.db", "tarnwick.db-wal"}) {
    std::ifstream file(writer.store.dir() / name, std::ios::binary);
    bytes.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  ASSERT_FALSE(bytes.empty());
  for (const char* text : texts) EXPECT_EQ(bytes.find(text), std::string::npos) << text;

  // A row moved to another target does not open: it is left out, not sent to the wrong peer.
  writer.store.exec("UPDATE pending_texts SET target = '" + alice->peer_id + "' WHERE id = 'p1'");
  list = writer.call_ok("pending_list");
  ASSERT_EQ(list.size(), 2U);
  // With its target put back the row is as it was, so the take below finds both p1 and p2 and
  // leaves p0, the third text.
  writer.store.exec("UPDATE pending_texts SET target = '" + bob->peer_id + "' WHERE id = 'p1'");

  writer.call_ok("pending_take", {{"ids", {"p1", "p2"}}});
  list = writer.call_ok("pending_list");
  ASSERT_EQ(list.size(), 1U);
  EXPECT_EQ(list[0]["text"], texts[2]);

  // Bounded per target, by count and by bytes; another target has its own room.
  for (int i = 1; i < 100; ++i) {
    // p0 still waits for Bob, so these 99 bring his count to 100. The next one, c100, is the first
    // to be refused.
    writer.call_ok("pending_put", {{"id", "c" + std::to_string(i)}, {"target", bob->peer_id}, {"text", "x"}});
  }
  EXPECT_EQ(writer.error("pending_put", {{"id", "c100"}, {"target", bob->peer_id}, {"text", "x"}}),
            "too many texts waiting for " + bob->peer_id.substr(0, 8));
  // Here the bytes run out, not the count: 17 texts of 61,440 bytes make 1,044,480 and fit, while
  // an eighteenth would make 1,105,920 and is refused. That Alice can take any at all shows that
  // Bob's full queue does not count against her.
  const std::string big(60 * 1024, 'y');
  for (int i = 0; i < 17; ++i) {
    writer.call_ok("pending_put", {{"id", "b" + std::to_string(i)}, {"target", alice->peer_id}, {"text", big}});
  }
  EXPECT_EQ(writer.error("pending_put", {{"id", "b17"}, {"target", alice->peer_id}, {"text", big}}),
            "too many texts waiting for " + alice->peer_id.substr(0, 8));
  EXPECT_NE(writer.error("pending_put", {{"id", "t"}, {"target", alice->peer_id}, {"text", std::string(65537, 'z')}}),
            "");
}

// Puts something in each part of the old mailbox first (owner key, mailbox keys, a token, a queued
// frame), so that the empty lists after the rotation show a removal.
TEST_F(MailboxCommands, ANewIdentityOnTheStoreStartsANewMailbox) {
  Client owner("henry");
  const Json before = owner.call_ok("mailbox_owner");
  owner.call_ok("mailbox_keys");
  owner.call_ok("mailbox_peer_token", {{"peerId", alice->peer_id}});
  owner.call_ok("mailbox_outbox_add", {{"id", "q1"}, {"peerId", alice->peer_id}, {"frame", "for alice"}});
  owner.call_ok("rotate_identity",
                {{"currentPassword", "henry-password"}, {"newUsername", "henry2"}, {"newPassword", "henry2-password"}});
  const std::string rotated = owner.call_ok("get_identity_info")["public_key"].get<std::string>();
  // `owner.peer_id` is still the key from before the rotation. If the two were equal, the checks
  // below would prove nothing.
  ASSERT_NE(rotated, owner.peer_id);

  // The old mailbox's owner key and private keys were sealed under the old
  // identity: they go, with its tokens and queue, and a mailbox of the new one starts.
  const Json keys = owner.call_ok("mailbox_keys");
  ASSERT_EQ(keys.size(), static_cast<std::size_t>(kKeysAhead));
  for (const Json& k : keys) EXPECT_EQ(k["owner"], rotated);
  const Json after = owner.call_ok("mailbox_owner");
  EXPECT_NE(after["mailboxId"], before["mailboxId"]);
  EXPECT_NE(after["ownerKey"], before["ownerKey"]);
  EXPECT_TRUE(owner.call_ok("mailbox_outbox_list").empty());
  EXPECT_TRUE(owner.call_ok("mailbox_tokens").empty());
  // The old identity had stored keys too, so a count of exactly kKeysAhead means that none of its
  // rows is left beside the new ones.
  EXPECT_EQ(owner.store.integer("SELECT count(*) FROM mailbox_keys"), kKeysAhead);
  const std::string nonce(64, 'a');
  EXPECT_NO_THROW(owner.call_ok(
      "mailbox_sign_owner", {{"op", "collect"}, {"mailboxId", after["mailboxId"]}, {"nonce", nonce}, {"args", ""}}));
}

}  // namespace
}  // namespace tarnwick::mailbox
