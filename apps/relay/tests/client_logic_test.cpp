/*
 * Drives the relay's per-connection logic in memory, covering login, timeouts, heartbeat, rate
 * limits and signal routing. A test opens clients on one shared state, hands JSON frames to
 * on_frame and time to on_tick, then reads the replies from each client's fake channel. Time
 * points are passed in by hand, so a deadline can be checked to the millisecond without waiting.
 * Routing shows up as frames in another client's channel. Reading a channel is part of the
 * sequence, because later checks count on earlier frames having been taken out.
 */
#include "client_logic.hpp"

#include <gtest/gtest.h>

#include "fake_channel.hpp"
#include "fake_clock.hpp"
#include "test_keys.hpp"

using namespace relay;
using namespace std::chrono_literals;
using relay::testing::fake_channel;
using relay::testing::fake_clock;
using relay::testing::identity;

namespace {

class ClientLogicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    crypto::init();
    cfg.public_url = "ws://relay.test";
    cfg.time.login_timeout = 1000ms;
    cfg.time.ping_interval = 300ms;
    cfg.time.pong_timeout = 100ms;
    cfg.time.presence_interval = 0ms;  // every change at once
    cfg.lim.frame_burst = 5;
    cfg.lim.frame_rate = 1;
    cfg.clock = clock.source();
    state = std::make_unique<shared_state>(cfg, identity().id());
  }

  // The test and the logic share the channel, so replies and closed() stay readable after attach.
  struct client {
    std::shared_ptr<fake_channel> ch = std::make_shared<fake_channel>();
    std::unique_ptr<client_logic> logic;
  };

  client open(fake_clock::time_point now) {
    client c;
    c.logic = std::make_unique<client_logic>(*state, state->next_id(), "test", now);
    c.logic->attach(c.ch);
    return c;
  }

  static std::string reg(const std::string& pid, const std::string& name = "Ann", const std::string& dev = "d1") {
    return json{{"type", "register"}, {"peerId", pid}, {"displayName", name}, {"deviceId", dev}}.dump();
  }

  // Unlike login(), this leaves the frames sent after the challenge in the channel, so the caller
  // has to take() them before checking for later ones.
  void c_login_second_device(client& c, const identity& who, fake_clock::time_point now) {
    c.logic->on_frame(reg(who.id(), "Ann", "d2"), now);
    const std::string nonce = c.ch->of_type("challenge").at(0)["nonce"];
    c.logic->on_frame(json{{"type", "challenge-response"}, {"signature", who.sign_nonce(nonce)}}.dump(), now);
  }

  // Full login; returns the frames sent after the challenge.
  std::vector<json> login(client& c, const identity& who, fake_clock::time_point now) {
    // Only EXPECT is possible here, since gtest's ASSERT macros need a void function. With no
    // challenge, at(0) throws and the test fails there. The final take() also empties the channel
    // for the caller's own checks.
    c.logic->on_frame(reg(who.id()), now);
    auto ch = c.ch->of_type("challenge");
    EXPECT_EQ(ch.size(), 1u);
    const std::string nonce = ch.at(0)["nonce"];
    EXPECT_EQ(nonce.size(), 64u);
    c.logic->on_frame(json{{"type", "challenge-response"}, {"signature", who.sign_nonce(nonce)}}.dump(), now);
    return c.ch->take();
  }

  // Members are destroyed in reverse order, so the state goes before the config and clock it was
  // built from.
  fake_clock clock;
  config cfg;
  std::unique_ptr<shared_state> state;
};

TEST_F(ClientLogicTest, SignedChallengeLogsIn) {
  identity a;
  const auto t0 = clock.now();
  auto c = open(t0);
  auto frames = login(c, a, t0);
  // No tick runs during login, so all three frames must come from the on_frame calls themselves.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["type"], "peer-list");
  EXPECT_TRUE(c.logic->logged_in());
  EXPECT_FALSE(c.ch->closed());
}

TEST_F(ClientLogicTest, WrongSignatureIsRefused) {
  identity a, other;
  const auto t0 = clock.now();
  auto c = open(t0);
  c.logic->on_frame(reg(a.id()), t0);
  const std::string nonce = c.ch->of_type("challenge").at(0)["nonce"];
  // The nonce and the signed form are right and only the key differs, so the refusal shows that
  // the signature is checked against the registered peerId.
  c.logic->on_frame(json{{"type", "challenge-response"}, {"signature", other.sign_nonce(nonce)}}.dump(), t0);
  auto errs = c.ch->of_type("error");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0]["message"], "invalid signature");
  EXPECT_TRUE(c.ch->closed());
  EXPECT_EQ(state->logged_in_count(), 0u);
}

// A signature over the bare nonce is what a key-exchange signature of the
// same 32 bytes looks like; it must never log anyone in.
TEST_F(ClientLogicTest, SignatureWithoutLoginPrefixIsRefused) {
  identity a;
  const auto t0 = clock.now();
  auto c = open(t0);
  c.logic->on_frame(reg(a.id()), t0);
  const std::string nonce = c.ch->of_type("challenge").at(0)["nonce"];
  // Here the key is the registered one, so only the form of the signed message can cause the
  // refusal.
  c.logic->on_frame(json{{"type", "challenge-response"}, {"signature", a.sign_bare_nonce(nonce)}}.dump(), t0);
  ASSERT_EQ(c.ch->of_type("error").size(), 1u);
  EXPECT_TRUE(c.ch->closed());
  EXPECT_EQ(state->logged_in_count(), 0u);
}

TEST_F(ClientLogicTest, InvalidRegisterFieldsAreRefused) {
  const auto t0 = clock.now();
  // The second id has 64 hex digits, so the right length and alphabet alone are not enough. The
  // last case has a number as peerId, which must give an error frame and not an exception out of
  // on_frame.
  for (const std::string& bad : {reg("abcd"), reg(std::string(64, 'f')), reg(identity().id(), std::string(300, 'n')),
                                 reg(identity().id(), "n", ""),
                                 std::string(R"({"type":"register","peerId":5,"displayName":"x","deviceId":"d"})")}) {
    auto c = open(t0);
    c.logic->on_frame(bad, t0);
    EXPECT_EQ(c.ch->of_type("error").size(), 1u) << bad;
    EXPECT_TRUE(c.ch->closed()) << bad;
  }
}

TEST_F(ClientLogicTest, NothingIsRoutedBeforeLogin) {
  identity a, b;
  const auto t0 = clock.now();
  auto cb = open(t0);
  // login() drains b's channel, so any frame found there at the end was caused by the client that
  // never logged in.
  login(cb, b, t0);
  auto c = open(t0);
  c.logic->on_frame(
      json{{"type", "signal"}, {"targetPeerId", b.id()}, {"payload", {{"type", "offer"}, {"sdp", ""}}}}.dump(), t0);
  EXPECT_EQ(c.ch->of_type("error").at(0)["message"], "not logged in");
  EXPECT_TRUE(cb.ch->take().empty());
}

// The login timeout runs from the connection's start, whether or not it registered since.
TEST_F(ClientLogicTest, LoginTimeout) {
  for (const bool registers : {false, true}) {
    SCOPED_TRACE(registers ? "registered, no answer" : "silent");
    const auto t0 = clock.now();
    auto c = open(t0);
    if (registers) {
      // Registering at 500 ms must not move the deadline to 1500 ms: the connection is still open
      // at 999 ms and closed at exactly 1000 ms in both rounds.
      c.logic->on_frame(reg(identity().id()), t0 + 500ms);
      EXPECT_EQ(c.ch->of_type("challenge").size(), 1u);
    }
    c.logic->on_tick(t0 + 999ms);
    EXPECT_FALSE(c.ch->closed());
    c.logic->on_tick(t0 + 1000ms);
    EXPECT_EQ(c.ch->of_type("error").at(0)["message"], "login timeout");
    EXPECT_TRUE(c.ch->closed());
  }
}

TEST_F(ClientLogicTest, PingsAndDropsSilentClients) {
  identity a;
  const auto t = clock.now();
  auto c = open(t);
  login(c, a, t);
  c.logic->on_tick(t + 299ms);
  EXPECT_TRUE(c.ch->of_type("ping").empty());
  c.logic->on_tick(t + 310ms);
  EXPECT_EQ(c.ch->of_type("ping").size(), 1u);
  c.logic->on_frame(R"({"type":"pong"})", t + 320ms);
  c.logic->on_tick(t + 500ms);
  EXPECT_FALSE(c.ch->closed());
  // The silence counts from the pong at 320 ms: 320 + 300 + 100 = 720 ms. The tick at 500 ms came
  // only 180 ms after that pong, so the client stayed.
  c.logic->on_tick(t + 320ms + 400ms);
  EXPECT_TRUE(c.ch->closed()) << "silent for ping interval + pong timeout";
  EXPECT_EQ(state->logged_in_count(), 0u);
}

TEST_F(ClientLogicTest, BadInputGetsErrorsAndRateLimit) {
  identity a;
  const auto t0 = clock.now();
  auto c = open(t0);
  login(c, a, t0);
  c.logic->on_frame("{nope", t0);
  EXPECT_EQ(c.ch->of_type("error").size(), 1u);
  // Steps are 1100 ms apart because error frames are limited to one a second; a closer one would
  // go unanswered. Each at(0) is the newest error, as the previous check removed the older one.
  c.logic->on_frame(R"({"type":"dance"})", t0 + 1100ms);
  EXPECT_EQ(c.ch->of_type("error").at(0)["message"], "unknown frame type");
  c.logic->on_frame(R"({"type":"geo-update","geo":{"lat":100,"lng":0}})", t0 + 2200ms);
  EXPECT_EQ(c.ch->of_type("error").at(0)["message"], "invalid geo-update");
  // Ten frames at one instant exceed the burst of 5, however full the allowance was. The excess
  // brings an error but neither closes the connection nor logs the client out.
  for (int i = 0; i < 10; ++i) c.logic->on_frame(R"({"type":"pong"})", t0 + 3300ms);
  EXPECT_EQ(c.ch->of_type("error").at(0)["message"], "rate limited");
  EXPECT_FALSE(c.ch->closed());
  EXPECT_TRUE(c.logic->logged_in());
}

// Signals cost their sender: one over the size cap is refused, and the bytes a connection
// has the relay queue for others are budgeted (once per receiving connection).
TEST_F(ClientLogicTest, SignalSizeAndByteBudgetAreTheSenders) {
  cfg.lim.max_signal_bytes = 4096;
  cfg.lim.signal_bytes_rate = 100;
  cfg.lim.signal_bytes_burst = 10000;
  // The state is rebuilt with the new limits before any client opens, because this assignment
  // destroys the old state that such a client would refer to.
  state = std::make_unique<shared_state>(cfg, identity().id());
  identity a, b;
  const auto t0 = clock.now();
  auto ca = open(t0);
  login(ca, a, t0);
  auto cb1 = open(t0);
  login(cb1, b, t0);
  auto cb2 = open(t0);
  c_login_second_device(cb2, b, t0);
  ca.ch->take();
  cb1.ch->take();
  cb2.ch->take();
  auto signal = [&](std::size_t sdp_bytes) {
    return json{{"type", "signal"},
                {"targetPeerId", b.id()},
                {"payload", {{"type", "offer"}, {"sdp", std::string(sdp_bytes, 's')}}}}
        .dump();
  };

  ca.logic->on_frame(signal(5000), t0);
  EXPECT_EQ(ca.ch->of_type("error").at(0)["message"], "signal too large");
  EXPECT_TRUE(cb1.ch->take().empty());

  // About 2 KB reaches both devices of b: 4 KB of the 10 KB budget each time.
  ca.logic->on_frame(signal(2000), t0 + 1ms);
  // Two signals use about 8 KB of the budget, leaving less than the 4 KB a third one costs.
  ca.logic->on_frame(signal(2000), t0 + 2ms);
  EXPECT_EQ(cb1.ch->of_type("signal").size(), 2u);
  EXPECT_EQ(cb2.ch->of_type("signal").size(), 2u);
  ca.logic->on_frame(signal(2000), t0 + 1100ms);  // the budget is spent
  EXPECT_EQ(ca.ch->of_type("error").at(0)["message"], "rate limited");
  EXPECT_TRUE(cb1.ch->of_type("signal").empty());
  ca.logic->on_frame(signal(2000), t0 + 9000ms);  // refilled
  EXPECT_EQ(cb1.ch->of_type("signal").size(), 1u);
  EXPECT_TRUE(ca.logic->logged_in());
}

}  // namespace
