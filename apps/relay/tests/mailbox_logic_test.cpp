// Mailbox frames through a connection's logic, as a client sends them, with the store on a
// temporary directory and a calendar clock that only the test moves.
#include "mailbox_logic.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>

#include "client_logic.hpp"
#include "fake_channel.hpp"
#include "test_keys.hpp"

using namespace relay;
using namespace std::chrono_literals;
using relay::testing::fake_channel;
using relay::testing::identity;

namespace {

std::string b64(const std::string& s) {
  std::string out(sodium_base64_encoded_len(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// Decodes what the relay sends back; text that is not valid base64 fails the test here and not in
// a later comparison.
std::string unb64(const std::string& s) {
  std::string out(s.size(), '\0');
  std::size_t len = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), s.data(), s.size(), nullptr,
                              &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(len);
  return out;
}

// Runs connections in memory: a client pairs a client_logic with a fake channel and uses the
// fixture's state and, unless opened without one, its mailbox service. Frames are handed in at a
// steady time given by the test, while deposit rates and envelope ages follow the calendar clock
// behind wall_. The two clocks move independently.
class MailboxLogicTest : public ::testing::Test {
 protected:
  using clock = std::chrono::steady_clock;

  void SetUp() override {
    crypto::init();
    dir_ = std::filesystem::temp_directory_path() / ("mailbox-logic-test-" + crypto::random_hex(6));
    std::filesystem::create_directories(dir_);
    cfg.public_url = "ws://relay.test";
    cfg.time.login_timeout = 1000ms;
    cfg.time.ping_interval = 300ms;
    cfg.time.pong_timeout = 100ms;
    cfg.time.presence_interval = 0ms;
    cfg.mailbox.state_dir = dir_.string();
    // Small limits that the tests count on: a sixth envelope is refused as full, 65 bytes are too
    // large, and an envelope is gone at an age of one hour.
    cfg.mailbox.quota.max_envelopes = 5;
    cfg.mailbox.quota.max_envelope_bytes = 64;
    cfg.mailbox.quota.ttl = 3600s;
    // A token may deposit three times at once and then gains one deposit per second, up to three
    // again. Tests that need more move the wall clock by 10 s.
    cfg.mailbox.deposit_rate = 1;
    cfg.mailbox.deposit_burst = 3;
    cfg.mailbox.page_envelopes = 100;
    // The lambda holds the pointer and not the time, so a test that changes *wall_ changes what
    // the mailbox code reads from then on. The local copy is there because a plain capture cannot
    // name a member.
    auto wall = wall_;
    cfg.clock.wall_now = [wall] { return *wall; };
    state = std::make_unique<shared_state>(cfg, identity().id());
    std::string error;
    auto store = mailbox::store::open((dir_ / "mailboxes.sqlite3").string(), cfg.mailbox.quota, &error);
    ASSERT_TRUE(store) << error;
    mailboxes = std::make_unique<mailbox_service>(cfg.mailbox, std::move(store), cfg.clock);
  }
  void TearDown() override {
    // The service owns the store, so this closes the database before its directory is deleted.
    mailboxes.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  struct client {
    std::shared_ptr<fake_channel> ch = std::make_shared<fake_channel>();
    std::unique_ptr<client_logic> logic;
    std::string nonce;  // the owner nonce it was given last
  };
  // Passing null gives a connection on a relay without mailboxes. The connection starts at t0,
  // which the idle checks count from.
  client open(mailbox_service* svc) {
    client c;
    c.logic = std::make_unique<client_logic>(*state, state->next_id(), "test", svc, t0);
    c.logic->attach(c.ch);
    return c;
  }
  client open() { return open(mailboxes.get()); }

  // Sends one frame; returns what came back, remembering the next owner nonce.
  std::vector<json> send(client& c, const json& j, clock::time_point now = {}) {
    // A default time_point stands for "not given" and becomes t0. That works because t0 is 24 h
    // past the clock's epoch and so differs from the default.
    c.logic->on_frame(j.dump(), now == clock::time_point{} ? t0 : now);
    auto frames = c.ch->take();
    // A login challenge carries a nonce too, but for another purpose; storing it would spoil the
    // next owner signature.
    for (const auto& f : frames)
      if (f.contains("nonce") && f["type"] != "challenge") c.nonce = f["nonce"];
    return frames;
  }
  json one(client& c, const json& j, clock::time_point now = {}) {
    auto frames = send(c, j, now);
    EXPECT_EQ(frames.size(), 1u) << j.dump();
    return frames.empty() ? json() : frames.front();
  }

  // An owner: its key and mailbox.
  struct owner {
    identity key;
    std::string box = crypto::random_hex(32);
  };
  // A signed owner operation with the connection's current nonce.
  static json signed_op(const client& c, const owner& o, const std::string& type, const std::string& op, json fields,
                        const std::string& args, const identity* signer = nullptr) {
    return signed_with(c.nonce, o, type, op, std::move(fields), args, signer);
  }
  // Takes the nonce as an argument so that a test can sign with an old one. With no `signer` the
  // owner's own key signs; another key gives a frame that is well formed but wrongly signed.
  static json signed_with(const std::string& nonce, const owner& o, const std::string& type, const std::string& op,
                          json fields, const std::string& args, const identity* signer = nullptr) {
    fields["type"] = type;
    fields["mailboxId"] = o.box;
    fields["signature"] =
        (signer ? *signer : o.key).kp.sign_hex(protocol::mailbox_owner_message(op, o.box, nonce, args));
    return fields;
  }
  json nonce(client& c) { return one(c, json{{"type", "mailbox-nonce-request"}}); }
  // Asks for a nonce first, so it works on a connection that has none. The other owner helpers
  // sign with the nonce from the previous answer and need an earlier create or nonce call.
  json create(client& c, const owner& o) {
    nonce(c);
    return one(c, signed_op(c, o, "mailbox-create", "create", json{{"ownerKey", o.key.id()}}, o.key.id()));
  }
  json add_token(client& c, const owner& o, const std::string& token) {
    return one(c, signed_op(c, o, "mailbox-token-add", "token-add", json{{"token", token}}, token));
  }
  json withdraw_token(client& c, const owner& o, const std::string& token) {
    return one(c, signed_op(c, o, "mailbox-token-withdraw", "token-withdraw", json{{"token", token}}, token));
  }
  json collect(client& c, const owner& o, std::uint64_t after = 0, std::uint64_t limit = 100) {
    return one(c, signed_op(c, o, "mailbox-collect", "collect", json{{"after", after}, {"limit", limit}},
                            std::to_string(after) + "\n" + std::to_string(limit)));
  }
  json ack(client& c, const owner& o, const std::vector<std::uint64_t>& seqs) {
    std::string args;
    for (auto s : seqs) args += (args.empty() ? "" : ",") + std::to_string(s);
    return one(c, signed_op(c, o, "mailbox-ack", "ack", json{{"seqs", seqs}}, args));
  }
  // Carries no nonce and no signature: the token alone admits a deposit. The request id is json
  // because tests send numbers as well as strings.
  static json deposit(const std::string& box, const std::string& token, const std::string& data,
                      const json& request_id = 1) {
    return json{{"type", "mailbox-deposit"},
                {"requestId", request_id},
                {"mailboxId", box},
                {"token", token},
                {"data", b64(data)}};
  }
  static std::vector<std::string> texts(const json& envelopes_frame) {
    std::vector<std::string> out;
    for (const auto& e : envelopes_frame["envelopes"]) out.push_back(unb64(e["data"]));
    return out;
  }
  // A mailbox with one token, owned on connection `c`.
  void ready(client& c, const owner& o, const std::string& token) {
    // A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_EQ(create(c, o)["type"], "mailbox-created");
    ASSERT_EQ(add_token(c, o, token)["type"], "mailbox-token-added");
  }

  const clock::time_point t0 = clock::time_point{} + 24h;
  std::shared_ptr<mailbox::time_point> wall_ = std::make_shared<mailbox::time_point>(std::chrono::seconds(1704067200));
  std::filesystem::path dir_;
  config cfg;
  std::unique_ptr<shared_state> state;
  std::unique_ptr<mailbox_service> mailboxes;
};

TEST_F(MailboxLogicTest, DepositCollectAcknowledge) {
  owner o;
  const std::string token = crypto::random_hex(32);
  auto own = open();
  const auto created = create(own, o);
  EXPECT_EQ(created["type"], "mailbox-created");
  EXPECT_EQ(created["mailboxId"], o.box);
  EXPECT_EQ(created["envelopes"], 0);
  ASSERT_EQ(add_token(own, o, token)["type"], "mailbox-token-added");

  // A depositor that never logs in: its first frame is a deposit.
  auto dep = open();
  for (const auto* text : {"sealed one", "sealed two", "sealed three"}) {
    const auto r = one(dep, deposit(o.box, token, text, text));
    EXPECT_EQ(r["type"], "mailbox-deposited");
    EXPECT_EQ(r["requestId"], text);
    EXPECT_EQ(r["mailboxId"], o.box);
    EXPECT_FALSE(r.contains("seq"));  // depositors learn nothing of the others
  }
  EXPECT_FALSE(dep.logic->logged_in());
  EXPECT_EQ(state->logged_in_count(), 0u);

  auto page = collect(own, o);
  ASSERT_EQ(page["type"], "mailbox-envelopes");
  EXPECT_EQ(texts(page), (std::vector<std::string>{"sealed one", "sealed two", "sealed three"}));
  EXPECT_EQ(page["more"], false);
  // The time on an envelope is the calendar time of its deposit, in milliseconds; the clock has
  // not moved since.
  EXPECT_EQ(page["envelopes"][0]["at"], mailbox::to_ms(*wall_));
  // Acknowledging the first and the third shows that a gap is allowed: only the named envelopes
  // go.
  const auto acked =
      ack(own, o, {page["envelopes"][0]["seq"].get<std::uint64_t>(), page["envelopes"][2]["seq"].get<std::uint64_t>()});
  EXPECT_EQ(acked["type"], "mailbox-acked");
  EXPECT_EQ(acked["removed"], 2);
  EXPECT_EQ(texts(collect(own, o)), (std::vector<std::string>{"sealed two"}));

  // Paged: after and limit.
  *wall_ += 10s;  // the token's burst of 3 again
  ASSERT_EQ(one(dep, deposit(o.box, token, "sealed four"))["type"], "mailbox-deposited");
  EXPECT_EQ(own.ch->of_type("mailbox-changed").size(), 1u);  // it collected before: it watches
  page = collect(own, o, 0, 1);
  // Two envelopes wait and the limit is 1, so `more` is true. The next call starts after the
  // number of this one and gets the last, so `more` turns false.
  EXPECT_EQ(texts(page), (std::vector<std::string>{"sealed two"}));
  EXPECT_EQ(page["more"], true);
  page = collect(own, o, page["envelopes"][0]["seq"].get<std::uint64_t>(), 1);
  EXPECT_EQ(texts(page), (std::vector<std::string>{"sealed four"}));
  EXPECT_EQ(page["more"], false);

  // Creating again with the same key answers with what waits (a client's check at login).
  const auto again = create(own, o);
  EXPECT_EQ(again["type"], "mailbox-created");
  // "sealed two" and "sealed four" still wait: collecting alone removes nothing.
  EXPECT_EQ(again["envelopes"], 2);
}

TEST_F(MailboxLogicTest, DepositRefusals) {
  owner o;
  const std::string token = crypto::random_hex(32), withdrawn = crypto::random_hex(32);
  auto own = open();
  ready(own, o, token);
  ASSERT_EQ(add_token(own, o, withdrawn)["type"], "mailbox-token-added");
  ASSERT_EQ(withdraw_token(own, o, withdrawn)["type"], "mailbox-token-withdrawn");
  auto dep = open();
  // Spends the burst and puts three envelopes into the mailbox, which leaves room for two of the
  // five.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(one(dep, deposit(o.box, token, "x"))["type"], "mailbox-deposited");
  *wall_ += 10s;  // the token's rate (burst 3) again

  json not_base64 = deposit(o.box, token, "x");
  not_base64["data"] = "not base64!";
  json upper = deposit(o.box, token, "x");
  // The id has the right length and consists of hex digits, so its upper case is the only thing to
  // refuse. get_ref edits the string inside the json in place.
  upper["mailboxId"] = crypto::random_hex(32);
  for (auto& c : upper["mailboxId"].get_ref<std::string&>()) c = static_cast<char>(std::toupper(c));
  struct {
    const char* what;
    json frame;
    const char* code;
  } cases[] = {
      {"an unknown mailbox", deposit(crypto::random_hex(32), token, "x"), "unknown-mailbox"},
      {"a token never added", deposit(o.box, crypto::random_hex(32), "x"), "bad-token"},
      {"a withdrawn token", deposit(o.box, withdrawn, "x"), "bad-token"},
      {"an envelope over the cap", deposit(o.box, token, std::string(65, 'x')), "too-large"},
      {"an empty envelope", deposit(o.box, token, ""), "too-large"},
      {"data that is not base64", not_base64, "invalid"},
      {"a short mailbox id", deposit(o.box.substr(2), token, "x"), "invalid"},
      {"an upper-case mailbox id", upper, "invalid"},
      {"a short token", deposit(o.box, token.substr(1), "x"), "invalid"},
      {"an overlong requestId", deposit(o.box, token, "x", std::string(65, 'r')), "invalid"},
  };
  // The refusals share one connection and must leave it usable. The clock stands still here, and
  // two deposits are let through afterwards, so at most one of the ten can have cost the token a
  // place in its burst of 3.
  for (const auto& c : cases) {
    const auto r = one(dep, c.frame);
    EXPECT_EQ(r["type"], "mailbox-error") << c.what;
    EXPECT_EQ(r["code"], c.code) << c.what;
    if (c.frame["requestId"].is_number()) EXPECT_EQ(r["requestId"], c.frame["requestId"]) << c.what;
  }
  // The mailbox is full at 5: two more fit.
  EXPECT_EQ(one(dep, deposit(o.box, token, "x"))["type"], "mailbox-deposited");
  EXPECT_EQ(one(dep, deposit(o.box, token, "x"))["type"], "mailbox-deposited");
  *wall_ += 10s;
  // The clock moved on first so that the rate limit cannot be what refuses this one.
  EXPECT_EQ(one(dep, deposit(o.box, token, "x"))["code"], "full");
  EXPECT_EQ(collect(own, o)["envelopes"].size(), 5u);
}

TEST_F(MailboxLogicTest, OnlyTheOwnerSignsFreshRequests) {
  owner o;
  identity stranger;
  const std::string token = crypto::random_hex(32);
  auto own = open();
  ready(own, o, token);
  auto dep = open();
  ASSERT_EQ(one(dep, deposit(o.box, token, "kept"))["type"], "mailbox-deposited");

  auto thief = open();
  nonce(thief);
  // The first case below signs with this nonce and uses it up, which is what makes the second case
  // a replay. The order of the cases matters.
  const std::string old_nonce = thief.nonce;
  // Each attack is a frame the attacker can make; none may collect, ack or change tokens.
  struct {
    const char* what;
    // A function and not a ready frame: it runs inside the loop and signs with the nonce the thief
    // holds at that moment. Frames built beforehand would share one nonce and be refused for that
    // reason, hiding what the later cases test.
    std::function<json()> frame;
  } cases[] = {
      {"another key's signature",
       [&] {
         return signed_op(thief, o, "mailbox-collect", "collect", json{{"after", 0}, {"limit", 100}}, "0\n100",
                          &stranger);
       }},
      {"a replayed nonce",
       [&] {
         return signed_with(old_nonce, o, "mailbox-token-add", "token-add", json{{"token", token}}, token);
       }},
      {"a signature of another operation",
       [&] { return signed_op(thief, o, "mailbox-delete", "ack", json::object(), ""); }},
      {"a signature over other arguments",
       [&] {
         return signed_op(thief, o, "mailbox-collect", "collect", json{{"after", 0}, {"limit", 100}}, "0\n1");
       }},
      {"a login signature over the nonce",
       [&] {
         json f{{"type", "mailbox-delete"}, {"mailboxId", o.box}};
         // A login signature by the right key must not pass as consent to delete the mailbox.
         f["signature"] = o.key.sign_nonce(thief.nonce);
         return f;
       }},
  };
  for (const auto& c : cases) {
    // The thief is given a fresh nonce each time, as anyone is.
    const auto r = one(thief, c.frame());
    EXPECT_EQ(r["type"], "mailbox-error") << c.what;
    EXPECT_EQ(r["code"], "bad-signature") << c.what;
    // A refusal also hands out a new nonce, 64 characters long, which the next case can sign with.
    EXPECT_EQ(r["nonce"].get<std::string>().size(), 64u) << c.what;
  }
  // The owner's own signature with a nonce it was not given (the thief's) fails as well,
  // and a connection that never asked for a nonce has none.
  auto fresh = open();
  // The right key signs, but the relay gave this connection no nonce, so there is nothing the
  // signature could match.
  const auto no_nonce =
      one(fresh, signed_op(fresh, o, "mailbox-collect", "collect", json{{"after", 0}, {"limit", 100}}, "0\n100"));
  EXPECT_EQ(no_nonce["code"], "bad-signature");
  // A signature for one owner's mailbox under another's key cannot create it either.
  owner squatter;
  // The squatter's signature is correct for its own key, so the answer is `exists` and not
  // `bad-signature`.
  squatter.box = o.box;
  auto sq = open();
  EXPECT_EQ(create(sq, squatter)["code"], "exists");

  EXPECT_EQ(texts(collect(own, o)), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(one(dep, deposit(o.box, token, "still"))["type"], "mailbox-deposited");
}

// Collecting to the end of the list sets a watch, one notice uses it up, and the next collect that
// reaches the end sets it again.
TEST_F(MailboxLogicTest, AWatchingOwnerIsToldOncePerCollect) {
  owner o;
  const std::string token = crypto::random_hex(32);
  auto own = open();
  ready(own, o, token);
  auto dep = open();
  // Not collected yet: not watching, told nothing.
  ASSERT_EQ(one(dep, deposit(o.box, token, "a"))["type"], "mailbox-deposited");
  EXPECT_TRUE(own.ch->take().empty());

  ASSERT_EQ(collect(own, o)["envelopes"].size(), 1u);
  ASSERT_EQ(one(dep, deposit(o.box, token, "b"))["type"], "mailbox-deposited");
  auto notices = own.ch->take();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["type"], "mailbox-changed");
  EXPECT_EQ(notices[0]["mailboxId"], o.box);
  // Until it collects again, further deposits tell it nothing more.
  ASSERT_EQ(one(dep, deposit(o.box, token, "c"))["type"], "mailbox-deposited");
  EXPECT_TRUE(own.ch->take().empty());
  // Takes a and b of three, so c stays behind and the watch is not set again; the deposit of d is
  // silent.
  const auto page = collect(own, o, 0, 2);  // leaves one behind: it will collect again anyway
  EXPECT_EQ(page["more"], true);
  *wall_ += 10s;
  ASSERT_EQ(one(dep, deposit(o.box, token, "d"))["type"], "mailbox-deposited");
  EXPECT_TRUE(own.ch->take().empty());
  // Starts after b and gets c and d, the end of the list, so e brings a notice again.
  EXPECT_EQ(collect(own, o, page["envelopes"][1]["seq"].get<std::uint64_t>())["more"], false);
  ASSERT_EQ(one(dep, deposit(o.box, token, "e"))["type"], "mailbox-deposited");
  EXPECT_EQ(own.ch->of_type("mailbox-changed").size(), 1u);

  // A closed owner connection watches nothing.
  own.logic->on_closed();
  // The client keeps its own hold on the channel, so it can still be read below.
  own.logic.reset();
  *wall_ += 10s;
  // a to e fill the mailbox to its limit of 5, so f is refused.
  ASSERT_EQ(one(dep, deposit(o.box, token, "f"))["code"], "full");
  EXPECT_TRUE(own.ch->take().empty());
}

TEST_F(MailboxLogicTest, EachTokenHasItsOwnDepositRate) {
  owner o;
  const std::string a = crypto::random_hex(32), b = crypto::random_hex(32);
  auto own = open();
  ready(own, o, a);
  ASSERT_EQ(add_token(own, o, b)["type"], "mailbox-token-added");
  auto dep = open();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(one(dep, deposit(o.box, a, "x"))["type"], "mailbox-deposited");
  const auto limited = one(dep, deposit(o.box, a, "x", "r4"));
  EXPECT_EQ(limited["code"], "rate-limited");
  EXPECT_EQ(limited["requestId"], "r4");
  EXPECT_EQ(one(dep, deposit(o.box, b, "x"))["type"], "mailbox-deposited");
  *wall_ += 999ms;
  // The burst was spent at one moment and one deposit comes back per second: 999 ms is too early,
  // 1000 ms is enough. The refused try in between does not start the wait again.
  EXPECT_EQ(one(dep, deposit(o.box, a, "x"))["code"], "rate-limited");
  *wall_ += 1ms;
  EXPECT_EQ(one(dep, deposit(o.box, a, "x"))["type"], "mailbox-deposited");
  // A clock set back refills nothing.
  *wall_ -= 1h;
  // The mailbox holds five by now (four deposited with a, one with b), so `rate-limited` rather
  // than `full` also shows that the rate is checked before the quota.
  EXPECT_EQ(one(dep, deposit(o.box, a, "x"))["code"], "rate-limited");
}

TEST_F(MailboxLogicTest, TheConnectionRateLimitAnswersDepositors) {
  cfg.lim.frame_burst = 2;
  cfg.lim.frame_rate = 1;
  // The limits are set after SetUp, so the state is built again from the changed config, and the
  // connection is opened only after that.
  state = std::make_unique<shared_state>(cfg, identity().id());
  auto dep = open();
  // These two frames spend the burst of 2. Random mailboxes and tokens keep the per-token limit
  // out of it, and with time fixed at t0 nothing refills.
  one(dep, deposit(crypto::random_hex(32), crypto::random_hex(32), "x"));
  one(dep, deposit(crypto::random_hex(32), crypto::random_hex(32), "x"));
  const auto r = one(dep, deposit(crypto::random_hex(32), crypto::random_hex(32), "x", 7));
  EXPECT_EQ(r["type"], "mailbox-error");
  EXPECT_EQ(r["code"], "rate-limited");
  EXPECT_EQ(r["requestId"], 7);
}

TEST_F(MailboxLogicTest, EnvelopesPastTheirTimeAreNotCollected) {
  owner o;
  const std::string token = crypto::random_hex(32);
  auto own = open();
  ready(own, o, token);
  auto dep = open();
  ASSERT_EQ(one(dep, deposit(o.box, token, "old"))["type"], "mailbox-deposited");
  *wall_ += 30min;
  ASSERT_EQ(one(dep, deposit(o.box, token, "new"))["type"], "mailbox-deposited");
  *wall_ += 30min;  // the first is an hour old: its TTL
  // At an age of exactly 3600 s "old" is gone from the page, while "new" is 30 minutes old.
  // Collecting only hides the expired envelope; the sweep removes it, which is why that still
  // counts 1.
  EXPECT_EQ(texts(collect(own, o)), (std::vector<std::string>{"new"}));
  EXPECT_EQ(mailboxes->sweep(*wall_), 1u);
  EXPECT_EQ(mailboxes->total_bytes(), 3u);
}

TEST_F(MailboxLogicTest, AMailboxConnectionTakesMailboxFramesOnly) {
  auto dep = open();
  // The first frame settles what the connection is: after a mailbox frame, a register is refused.
  EXPECT_EQ(nonce(dep)["type"], "mailbox-nonce");
  auto r = one(dep, json{{"type", "register"}, {"peerId", identity().id()}, {"displayName", "x"}, {"deviceId", "d"}});
  EXPECT_EQ(r["type"], "error");
  EXPECT_FALSE(dep.logic->logged_in());
  // It is dropped when idle for the login timeout (pongs do not count), unless it watches a
  // mailbox.
  for (auto t = t0; t < t0 + 1000ms; t += 100ms) {
    // Ticks and pongs every 100 ms from 0 to 900 ms keep the ping check satisfied, so what closes
    // the channel at 1000 ms is the idle limit.
    dep.logic->on_tick(t);
    send(dep, json{{"type", "pong"}}, t);
  }
  dep.logic->on_tick(t0 + 999ms);
  EXPECT_FALSE(dep.ch->closed());
  dep.logic->on_tick(t0 + 1000ms);
  EXPECT_TRUE(dep.ch->closed());

  owner o;
  auto own = open();
  ready(own, o, crypto::random_hex(32));
  // This collect sets the watch that keeps the connection open past the 1 s limit.
  ASSERT_EQ(collect(own, o)["type"], "mailbox-envelopes");
  for (auto t = t0; t < t0 + 5s; t += 200ms) {
    own.logic->on_tick(t);
    send(own, json{{"type", "pong"}}, t);
  }
  EXPECT_FALSE(own.ch->closed());
  // But not when it stops answering pings.
  own.logic->on_tick(t0 + 5s + 400ms);
  own.logic->on_tick(t0 + 5s + 600ms);
  EXPECT_TRUE(own.ch->closed());
}

TEST_F(MailboxLogicTest, ALoggedInPeerMayDepositToo) {
  owner o;
  const std::string token = crypto::random_hex(32);
  auto own = open();
  ready(own, o, token);
  identity a;
  auto peer = open();
  const auto challenge =
      one(peer, json{{"type", "register"}, {"peerId", a.id()}, {"displayName", "Ann"}, {"deviceId", "d1"}});
  send(peer, json{{"type", "challenge-response"}, {"signature", a.sign_nonce(challenge["nonce"])}});
  ASSERT_TRUE(peer.logic->logged_in());
  EXPECT_EQ(one(peer, deposit(o.box, token, "from a peer"))["type"], "mailbox-deposited");
}

TEST_F(MailboxLogicTest, WithoutAStoreEveryMailboxFrameIsDisabled) {
  auto c = open(nullptr);
  // Without a service the connection still answers, with the request id, instead of dropping the
  // frame.
  const auto r = one(c, json{{"type", "mailbox-nonce-request"}, {"requestId", "n1"}});
  EXPECT_EQ(r["type"], "mailbox-error");
  EXPECT_EQ(r["code"], "disabled");
  EXPECT_EQ(r["requestId"], "n1");
  EXPECT_EQ(one(c, deposit(crypto::random_hex(32), crypto::random_hex(32), "x"))["code"], "disabled");
}

}  // namespace
