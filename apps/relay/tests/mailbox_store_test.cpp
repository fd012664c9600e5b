/*
 * Exercises the mailbox store against a real SQLite file in a temporary directory. The fixture
 * opens the store with small quotas, and the tests deposit, collect, acknowledge and expire
 * envelopes in mailboxes they make there. Time is passed into the calls as an offset from a fixed
 * start, so ages and limits come out exact. Results are read from the returned status and the
 * counters, and for persistence the store is closed and opened again on the same path.
 */
#include "mailbox_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "crypto.hpp"

using namespace relay;
using namespace relay::mailbox;
using namespace std::chrono_literals;

namespace {

// random_hex(N) stands for N bytes in 2N characters, so the decoded bytes fill the array exactly.
template <std::size_t N>
std::array<unsigned char, N> random_array() {
  std::array<unsigned char, N> a{};
  const auto hex = crypto::random_hex(N);
  const auto bytes = *crypto::from_hex(hex);
  std::copy(bytes.begin(), bytes.end(), a.begin());
  return a;
}

std::vector<unsigned char> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

class MailboxStoreTest : public ::testing::Test {
 protected:
  // Calendar time of the tests: 2024-01-01T00:00:00Z, moved by hand.
  const time_point t0{std::chrono::seconds(1704067200)};

  void SetUp() override {
    crypto::init();
    dir_ = std::filesystem::temp_directory_path() / ("mailbox-store-test-" + crypto::random_hex(6));
    std::filesystem::create_directories(dir_);
    // The limits can be reached one at a time with a few deposits: two envelopes of 40 bytes leave
    // 20 of a mailbox's 100, and the relay's total of 150 is less than two full mailboxes.
    q.max_envelopes = 4;
    q.max_bytes = 100;
    q.max_envelope_bytes = 40;
    q.max_tokens = 3;
    q.max_mailboxes = 3;
    q.max_total_bytes = 150;
    q.ttl = 3600s;
    q.idle = 10 * 24h;
    reopen();
  }
  void TearDown() override {
    s.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path() const { return (dir_ / "mailboxes.sqlite3").string(); }
  void reopen() {
    // The old store closes first; assigning alone would open the second while the first still had
    // the file.
    s.reset();
    std::string error;
    s = store::open(path(), q, &error);
    ASSERT_TRUE(s) << error;
  }
  // A mailbox with one token, ready for deposits.
  void make_mailbox(const box_id& id, const box_token& tok) {
    ASSERT_EQ(s->create(id, owner, t0), status::ok);
    ASSERT_EQ(s->add_token(id, tok, t0), status::ok);
  }
  std::vector<std::string> texts(const page& p) {
    std::vector<std::string> out;
    for (const auto& e : p.envelopes) out.emplace_back(e.data.begin(), e.data.end());
    return out;
  }
  // Reads the database together with its -wal and -shm files, as recent writes can sit in the
  // write-ahead log. A file that is absent adds nothing.
  std::string file_bytes() const {
    std::string all;
    for (const auto* suffix : {"", "-wal", "-shm"}) {
      std::ifstream in(path() + suffix, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }

  std::filesystem::path dir_;
  quota q;
  std::unique_ptr<store> s;
  const box_owner_key owner = random_array<owner_key_bytes>();
  const box_id box = random_array<id_bytes>();
  const box_token token = random_array<token_bytes>();
};

TEST_F(MailboxStoreTest, DepositsAreCollectedInOrderAndAcknowledgedOnesGo) {
  make_mailbox(box, token);
  std::uint64_t seq = 0;
  for (const auto* text : {"one", "two", "three"}) {
    ASSERT_EQ(s->deposit(box, token, bytes_of(text), t0 + 1s, &seq), status::ok);
  }
  EXPECT_EQ(seq, 3u);
  auto p = s->collect(box, 0, 10, 1000, t0 + 2s);
  ASSERT_EQ(p.st, status::ok);
  EXPECT_EQ(texts(p), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_FALSE(p.more);
  EXPECT_EQ(p.envelopes[0].seq, 1u);
  EXPECT_EQ(p.envelopes[2].seq, 3u);
  EXPECT_EQ(p.envelopes[0].at_ms, to_ms(t0 + 1s));

  std::size_t removed = 0;
  // 9 is no envelope of the mailbox: skipped.
  ASSERT_EQ(s->ack(box, {2, 9}, t0 + 3s, &removed), status::ok);
  EXPECT_EQ(removed, 1u);
  EXPECT_EQ(texts(s->collect(box, 0, 10, 1000, t0 + 3s)), (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(s->stats(box)->envelopes, 2u);
  // "one" and "three" are left, 3 + 5 bytes.
  EXPECT_EQ(s->stats(box)->bytes, 8u);
  EXPECT_EQ(s->total_bytes(), 8u);
  // Numbers keep growing after an ack: a new envelope never takes an old one's place.
  ASSERT_EQ(s->deposit(box, token, bytes_of("four"), t0 + 4s, &seq), status::ok);
  EXPECT_EQ(seq, 4u);
}

TEST_F(MailboxStoreTest, PagesFollowLimitBytesAndAfter) {
  make_mailbox(box, token);
  for (const auto* text : {"aaaa", "bbbb", "cccc", "dddd"})
    ASSERT_EQ(s->deposit(box, token, bytes_of(text), t0), status::ok);
  // The envelopes are numbered 1 to 4 and hold 4 bytes each. `after` is exclusive, so 2 starts at
  // "cccc". `more` tells whether anything lies beyond the page, so a page that ends on the last
  // envelope has it false even when it is as long as the limit.
  struct {
    std::uint64_t after;
    std::size_t limit, bytes;
    std::vector<std::string> want;
    bool more;
  } cases[] = {
      {0, 2, 1000, {"aaaa", "bbbb"}, true},
      {2, 2, 1000, {"cccc", "dddd"}, false},
      {0, 10, 9, {"aaaa", "bbbb"}, true},  // a third would pass 9 bytes
      {0, 10, 1, {"aaaa"}, true},          // but a page holds at least one
      {4, 10, 1000, {}, false},
  };
  for (const auto& c : cases) {
    const auto p = s->collect(box, c.after, c.limit, c.bytes, t0);
    EXPECT_EQ(texts(p), c.want) << c.after << "/" << c.limit << "/" << c.bytes;
    EXPECT_EQ(p.more, c.more) << c.after << "/" << c.limit << "/" << c.bytes;
  }
}

TEST_F(MailboxStoreTest, OnlyTheMailboxesOwnTokensDeposit) {
  const box_id other_box = random_array<id_bytes>();
  const box_token other_token = random_array<token_bytes>();
  const box_token withdrawn = random_array<token_bytes>();
  make_mailbox(box, token);
  make_mailbox(other_box, other_token);
  ASSERT_EQ(s->add_token(box, withdrawn, t0), status::ok);
  ASSERT_EQ(s->withdraw_token(box, withdrawn, t0), status::ok);
  struct {
    const char* what;
    box_id id;
    box_token token;
    status want;
  } cases[] = {
      {"its token", box, token, status::ok},
      {"another mailbox's token", box, other_token, status::bad_token},
      {"a withdrawn token", box, withdrawn, status::bad_token},
      {"a token never added", box, random_array<token_bytes>(), status::bad_token},
      {"an unknown mailbox", random_array<id_bytes>(), token, status::unknown_mailbox},
  };
  for (const auto& c : cases) {
    // check_token has to give the same verdict as a real deposit but stores nothing: the count of
    // 1 below comes from the single accepted deposit.
    EXPECT_EQ(s->deposit(c.id, c.token, bytes_of("x"), t0), c.want) << c.what;
    EXPECT_EQ(s->check_token(c.id, c.token), c.want) << c.what;
  }
  EXPECT_EQ(s->stats(box)->envelopes, 1u);
  EXPECT_EQ(s->stats(other_box)->envelopes, 0u);
  // Withdrawing survives a restart like everything else.
  reopen();
  EXPECT_EQ(s->check_token(box, withdrawn), status::bad_token);
  EXPECT_EQ(s->check_token(box, token), status::ok);
}

TEST_F(MailboxStoreTest, QuotasRefuseWhatWouldPassThem) {
  make_mailbox(box, token);
  const std::vector<unsigned char> forty(40, 'x');
  // An empty envelope gets the same status as one over the limit of 40; neither counts in the sums
  // below.
  EXPECT_EQ(s->deposit(box, token, {}, t0), status::too_large);
  EXPECT_EQ(s->deposit(box, token, std::vector<unsigned char>(41, 'x'), t0), status::too_large);
  // Bytes per mailbox: 40 + 40 fit in 100, a third 40 does not; a 10 does.
  EXPECT_EQ(s->deposit(box, token, forty, t0), status::ok);
  EXPECT_EQ(s->deposit(box, token, forty, t0), status::ok);
  // 40 + 40 + 40 is 120, over 100. The refusal changes nothing, so the 10 after it still fits and
  // makes 90.
  EXPECT_EQ(s->deposit(box, token, forty, t0), status::full);
  EXPECT_EQ(s->deposit(box, token, std::vector<unsigned char>(10, 'x'), t0), status::ok);
  // Envelopes per mailbox: the fourth fits, a fifth does not (though its bytes would).
  EXPECT_EQ(s->deposit(box, token, bytes_of("y"), t0), status::ok);
  EXPECT_EQ(s->deposit(box, token, bytes_of("z"), t0), status::full);
  EXPECT_EQ(s->stats(box)->envelopes, 4u);
  EXPECT_EQ(s->stats(box)->bytes, 91u);

  // The relay's total (150): 91 here, so another mailbox may take 59 more.
  const box_id second = random_array<id_bytes>();
  make_mailbox(second, token);
  EXPECT_EQ(s->deposit(second, token, forty, t0), status::ok);
  // 91 + 40 + 20 is 151 and refused as relay_full, though the second mailbox itself has room. With
  // 19 the sum is exactly 150, which is allowed.
  EXPECT_EQ(s->deposit(second, token, std::vector<unsigned char>(20, 'x'), t0), status::relay_full);
  EXPECT_EQ(s->deposit(second, token, std::vector<unsigned char>(19, 'x'), t0), status::ok);
  EXPECT_EQ(s->total_bytes(), 150u);

  // Acknowledging frees the quota again.
  ASSERT_EQ(s->ack(box, {1, 2}, t0), status::ok);
  // The two envelopes that went were 40 bytes each, so the relay's total falls to 70 and rises to
  // 110 with this one.
  EXPECT_EQ(s->deposit(box, token, forty, t0), status::ok);

  // Mailboxes per relay (3) and tokens per mailbox (3).
  EXPECT_EQ(s->create(random_array<id_bytes>(), owner, t0), status::ok);
  // `box`, `second` and the one just made are the three allowed.
  EXPECT_EQ(s->create(random_array<id_bytes>(), owner, t0), status::relay_full);
  EXPECT_EQ(s->add_token(box, random_array<token_bytes>(), t0), status::ok);
  EXPECT_EQ(s->add_token(box, random_array<token_bytes>(), t0), status::ok);
  EXPECT_EQ(s->add_token(box, random_array<token_bytes>(), t0), status::too_many_tokens);
  EXPECT_EQ(s->add_token(box, token, t0), status::ok);  // one it has already
}

TEST_F(MailboxStoreTest, CreateIsIdempotentForItsOwnerOnly) {
  ASSERT_EQ(s->create(box, owner, t0), status::ok);
  // Repeating the call changes nothing: the count below stays 1, and another key is told `exists`
  // without taking the mailbox over.
  EXPECT_EQ(s->create(box, owner, t0), status::ok);
  EXPECT_EQ(s->create(box, random_array<owner_key_bytes>(), t0), status::exists);
  EXPECT_EQ(*s->owner_of(box), owner);
  EXPECT_EQ(s->mailbox_count(), 1u);
  ASSERT_EQ(s->add_token(box, token, t0), status::ok);
  ASSERT_EQ(s->deposit(box, token, bytes_of("kept"), t0), status::ok);
  ASSERT_EQ(s->remove(box), status::ok);
  EXPECT_EQ(s->remove(box), status::unknown_mailbox);
  EXPECT_FALSE(s->owner_of(box));
  EXPECT_EQ(s->total_bytes(), 0u);
  EXPECT_EQ(s->mailbox_count(), 0u);
  // A new mailbox of that id starts empty, without the old tokens.
  ASSERT_EQ(s->create(box, owner, t0), status::ok);
  // `bad_token` and not `unknown_mailbox`: the mailbox exists again, but the token has to be added
  // anew.
  EXPECT_EQ(s->check_token(box, token), status::bad_token);
  EXPECT_TRUE(s->collect(box, 0, 10, 1000, t0).envelopes.empty());
}

TEST_F(MailboxStoreTest, EnvelopesExpireAfterTheTimeToLive) {
  make_mailbox(box, token);
  // "early" runs out at t0 + 1 h and "late" at t0 + 1 h 30 min.
  ASSERT_EQ(s->deposit(box, token, bytes_of("early"), t0), status::ok);
  ASSERT_EQ(s->deposit(box, token, bytes_of("late"), t0 + 30min), status::ok);
  const auto ttl = std::chrono::duration_cast<std::chrono::milliseconds>(q.ttl);
  // One millisecond before its time an envelope is still there; at its time it is gone,
  // from collect at once and from the disk at the next sweep.
  EXPECT_EQ(texts(s->collect(box, 0, 10, 1000, t0 + ttl - 1ms)), (std::vector<std::string>{"early", "late"}));
  EXPECT_EQ(s->expire(t0 + ttl - 1ms, 100), 0u);
  EXPECT_EQ(texts(s->collect(box, 0, 10, 1000, t0 + ttl)), (std::vector<std::string>{"late"}));
  // The counters go by what is stored, so until the sweep they still include "early", which
  // collect no longer shows.
  EXPECT_EQ(s->stats(box)->envelopes, 2u);
  EXPECT_EQ(s->expire(t0 + ttl, 100), 1u);
  EXPECT_EQ(s->stats(box)->envelopes, 1u);
  EXPECT_EQ(s->total_bytes(), 4u);
  EXPECT_EQ(s->expire(t0 + 30min + ttl, 100), 1u);
  EXPECT_EQ(s->stats(box)->envelopes, 0u);
  EXPECT_EQ(s->total_bytes(), 0u);
  // The mailbox itself stays (its owner collected within the idle time).
  EXPECT_TRUE(s->owner_of(box));
}

TEST_F(MailboxStoreTest, ExpiryGoesInBatches) {
  make_mailbox(box, token);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(s->deposit(box, token, bytes_of("e"), t0), status::ok);
  const auto later = t0 + q.ttl;
  // The second argument caps what one call removes: four expired envelopes go as 3, then 1, then
  // 0. The mailbox stays, as an hour is far short of the idle time of ten days.
  EXPECT_EQ(s->expire(later, 3), 3u);
  EXPECT_EQ(s->expire(later, 3), 1u);
  EXPECT_EQ(s->expire(later, 3), 0u);
  EXPECT_EQ(s->stats(box)->envelopes, 0u);
}

TEST_F(MailboxStoreTest, MailboxesLeftAloneByTheirOwnerGo) {
  const box_id used = random_array<id_bytes>();
  make_mailbox(box, token);
  make_mailbox(used, token);
  // Deposited 30 minutes before the idle time ends, so the envelope is within its own hour at both
  // sweeps. What the second sweep counts is therefore the mailbox and not an expired envelope.
  ASSERT_EQ(s->deposit(box, token, bytes_of("waits"), t0 + q.idle - 30min), status::ok);
  // The owner of `used` collects two days in: its idle time starts again then. Deposits
  // are no owner activity.
  (void)s->collect(used, 0, 10, 1000, t0 + 48h);
  EXPECT_EQ(s->expire(t0 + q.idle - 1s, 100), 0u);
  EXPECT_EQ(s->expire(t0 + q.idle, 100), 1u);  // the mailbox, with its envelope
  EXPECT_FALSE(s->owner_of(box));
  // Collected on day 2, so `used` would go on day 12.
  EXPECT_TRUE(s->owner_of(used));
  EXPECT_EQ(s->total_bytes(), 0u);
  EXPECT_EQ(s->mailbox_count(), 1u);
}

TEST_F(MailboxStoreTest, EverythingSurvivesReopening) {
  make_mailbox(box, token);
  ASSERT_EQ(s->deposit(box, token, bytes_of("first"), t0), status::ok);
  ASSERT_EQ(s->deposit(box, token, bytes_of("second"), t0), status::ok);
  // The acknowledgement has to reach the disk as well, or "first" would come back after the
  // reopen.
  ASSERT_EQ(s->ack(box, {1}, t0), status::ok);
  reopen();
  EXPECT_EQ(texts(s->collect(box, 0, 10, 1000, t0)), (std::vector<std::string>{"second"}));
  EXPECT_EQ(s->total_bytes(), 6u);
  EXPECT_EQ(s->mailbox_count(), 1u);
  std::uint64_t seq = 0;
  ASSERT_EQ(s->deposit(box, token, bytes_of("third"), t0, &seq), status::ok);
  // Numbering goes on from 2 and does not start again from the one envelope left.
  EXPECT_EQ(seq, 3u);
}

TEST_F(MailboxStoreTest, TheFileHoldsNoTokenAndNoAcknowledgedEnvelope) {
  make_mailbox(box, token);
  const std::string kept = "KEPT-ENVELOPE-3f9c", acked = "ACKED-ENVELOPE-77d1";
  ASSERT_EQ(s->deposit(box, token, bytes_of(kept), t0), status::ok);
  ASSERT_EQ(s->deposit(box, token, bytes_of(acked), t0), status::ok);
  ASSERT_EQ(s->ack(box, {2}, t0), status::ok);
  s.reset();  // closing checkpoints the WAL into the file
  const std::string bytes = file_bytes();
  // Finding the kept text proves that the search looks at real stored data; without it the checks
  // for absence could pass on an empty read.
  EXPECT_NE(bytes.find(kept), std::string::npos);
  // SQLite can leave the bytes of a deleted row in free space of the file unless told to overwrite
  // them, so a plain delete might not be enough here.
  EXPECT_EQ(bytes.find(acked), std::string::npos);
  EXPECT_EQ(bytes.find(std::string(token.begin(), token.end())), std::string::npos);
  EXPECT_EQ(bytes.find(crypto::to_hex(token.data(), token.size())), std::string::npos);
}

TEST_F(MailboxStoreTest, ANewerSchemaIsRefused) {
  // SetUp has already made a database; the store is closed so that the version can be changed
  // through a separate connection.
  s.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 2", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  std::string error;
  EXPECT_FALSE(store::open(path(), q, &error));
  EXPECT_NE(error.find("schema version 2"), std::string::npos) << error;
}

TEST_F(MailboxStoreTest, AnUnopenableFileIsAnError) {
  std::string error;
  // SQLite does not create parent directories, so opening fails; the caller gets null and a
  // reason.
  EXPECT_FALSE(store::open((dir_ / "missing" / "deeper" / "x.sqlite3").string(), q, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
