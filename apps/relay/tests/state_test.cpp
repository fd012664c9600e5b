#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <set>
#include <thread>

#include "fake_channel.hpp"
#include "fake_clock.hpp"
#include "shared_state.hpp"
#include "test_keys.hpp"

using namespace relay;
using relay::testing::fake_channel;
using relay::testing::fake_clock;
using relay::testing::identity;

namespace {

// Holds the first frame sent to it until release(): the delivering thread stalls there, as
// a thread preempted between a change of the state and the delivery of its frames would.
class stalling_channel : public fake_channel {
 public:
  // The first call blocks and later ones pass straight through, even while the first is still
  // waiting. A frame sent by a second thread would therefore land ahead of the stalled one, which
  // is what makes wrong ordering visible.
  void send(frame_ptr frame) override {
    {
      std::unique_lock lock(m_);
      if (!stalled_once_) {
        stalled_once_ = true;
        stalled_ = true;
        cv_.notify_all();
        // Waiting gives up m_, so release() and a second send() can take it meanwhile. The
        // predicate also covers a release() that came before the first send. The frame is handed
        // to the base class after the block, with m_ unlocked.
        cv_.wait(lock, [&] { return released_; });
      }
    }
    fake_channel::send(std::move(frame));
  }
  // Returns at once if the stall has already happened, since stalled_ is never reset.
  void wait_stalled() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return stalled_; });
  }
  // Has to be called before joining the delivering thread, which otherwise stays in send() for
  // good.
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  // Guarded by m_. None of the flags goes back to false, so one channel stalls a single time.
  bool stalled_once_ = false, stalled_ = false, released_ = false;
};

// One client connection as a test sees it: the channel to read and the id to pass to signal() and
// logout(). Copies share the channel, so a conn may be returned or stored by value.
struct conn {
  std::shared_ptr<fake_channel> ch = std::make_shared<fake_channel>();
  std::uint64_t id = 0;
};

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    crypto::init();
    cfg.public_url = "ws://relay-a.test";
    cfg.time.map_interval = std::chrono::milliseconds(0);
    cfg.time.presence_interval = std::chrono::milliseconds(0);  // every change at once
    cfg.ice.stun = {"stun:stun.example:3478"};
    cfg.ice.turn = {"turn:turn.example:3478"};
    cfg.ice.turn_secret = "s3cret";
    partner_key = identity().id();
    cfg.partners.push_back({partner_key, ""});
    cfg.clock = clock.source();
    state = std::make_unique<shared_state>(cfg, identity().id());
  }

  // Takes a fresh connection id and logs it in under a display name made of "name-" and the first
  // four characters of the peer id. Callers read c.ch right afterwards, so they rely on the login
  // frames being delivered before login() returns.
  conn login(const std::string& peer, const std::string& device, std::optional<geo_point> geo = std::nullopt) {
    conn c;
    c.id = state->next_id();
    state->login(c.id, c.ch, login_info{peer, "name-" + peer.substr(0, 4), device, geo});
    return c;
  }

  // Partner 1 comes up on `partner_link` and lists `count` peers of its own.
  void partner_with_peers(int count) {
    partner_link = std::make_shared<fake_channel>();
    ASSERT_TRUE(state->partner_up(1, partner_link,
                                  partner_hello{partner_key, "ws://relay-b.test", "0.4.4", std::nullopt}, false));
    std::vector<remote_peer> many;
    for (int i = 0; i < count; ++i) many.push_back({identity().id(), "p", std::nullopt, {}});
    state->partner_snapshot(1, many);
  }

  // A set, for comparisons where the order of arrival does not matter.
  static std::set<std::string> ids_of(const std::vector<identity>& who) {
    std::set<std::string> out;
    for (const auto& w : who) out.insert(w.id());
    return out;
  }

  // Keeps the order of the array, because several tests check who is listed first.
  static std::vector<std::string> ids(const json& peers) {
    std::vector<std::string> out;
    for (const auto& p : peers) out.push_back(p["peerId"]);
    return out;
  }

  fake_clock clock;
  config cfg;
  std::string partner_key;
  // The state holds its partners' channels weakly: the test keeps them open.
  std::shared_ptr<fake_channel> partner_link;
  std::unique_ptr<shared_state> state;
};

// The first client gets exactly three frames in a fixed order and an empty peer list, as its own
// connection is left out. The second finds the first in its list, while the first learns of the
// second by a single peer-joined.
TEST_F(StateTest, LoginSendsPeerListIceServersAndMapThenOthersSeePeerJoined) {
  identity a, b;
  auto ca = login(a.id(), "dev-a");
  auto first = ca.ch->take();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0]["type"], "peer-list");
  EXPECT_TRUE(first[0]["peers"].empty());
  EXPECT_EQ(first[1]["type"], "ice-servers");
  EXPECT_EQ(first[2]["type"], "network-map");
  EXPECT_EQ(first[2]["topology"]["servers"][0]["url"], "ws://relay-a.test");
  EXPECT_EQ(first[2]["topology"]["peers"][0]["serverUrl"], "ws://relay-a.test");

  auto cb = login(b.id(), "dev-b");
  auto list = cb.ch->of_type("peer-list");
  ASSERT_EQ(list.size(), 1u);
  ASSERT_EQ(list[0]["peers"].size(), 1u);
  EXPECT_EQ(list[0]["peers"][0]["peerId"], a.id());
  // The id is a 32-byte public key in hex, 64 characters, so substr(58) leaves the last 6 as the
  // fingerprint.
  EXPECT_EQ(list[0]["peers"][0]["fingerprint"], a.id().substr(58));
  auto joined = ca.ch->of_type("peer-joined");
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0]["peer"]["peerId"], b.id());

  state->logout(cb.id);
  auto left = ca.ch->of_type("peer-left");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["peerId"], b.id());
  EXPECT_EQ(state->logged_in_count(), 1u);
}

TEST_F(StateTest, IceServersCarryTimeLimitedTurnCredentials) {
  identity a;
  const json servers = state->ice_servers_for(a.id());
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0]["urls"], "stun:stun.example:3478");
  const std::string user = servers[1]["username"];
  const auto colon = user.find(':');
  ASSERT_NE(colon, std::string::npos);
  EXPECT_EQ(user.substr(colon + 1), a.id());
  // Valid for the TURN TTL (a day by default) from now, by the relay's calendar clock.
  EXPECT_EQ(std::stoll(user.substr(0, colon)), 1704067200 + 86400);
  EXPECT_EQ(servers[1]["credential"], crypto::turn_credential("s3cret", user));
  clock.advance(std::chrono::hours(1));
  EXPECT_EQ(state->ice_servers_for(a.id())[1]["username"], std::to_string(1704067200 + 3600 + 86400) + ":" + a.id());
}

// What a device is told of its identity's other devices, in the order the frames arrive.
static std::vector<std::vector<std::string>> device_lists(const std::vector<json>& frames) {
  // One inner list per "devices" frame. An empty result means that no such frame came, which
  // differs from one frame carrying an empty list.
  std::vector<std::vector<std::string>> out;
  for (const auto& f : frames)
    if (f["type"] == "devices") out.push_back(f["deviceIds"].get<std::vector<std::string>>());
  return out;
}

static std::vector<std::string> types(const std::vector<json>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f["type"]);
  return out;
}

// Each "devices" frame carries the full list of the identity's other devices, not a change to it,
// and leaves out the receiver. With dev-1, dev-2 and dev-3 logged in, dev-2 is told dev-1 and
// dev-3.
TEST_F(StateTest, DevicesOfOneIdentityAreNamedAndSignalsCanAddressOneOfThem) {
  identity x, b;
  auto cb = login(b.id(), "dev-b");
  auto x1 = login(x.id(), "dev-1");
  EXPECT_TRUE(device_lists(x1.ch->take()).empty()) << "a lone device hears nothing of devices";

  auto x2 = login(x.id(), "dev-2");
  auto f2 = x2.ch->take();
  // Comparing the whole sequence pins the order too: a device learns of its siblings before it
  // gets the peer list.
  EXPECT_EQ(types(f2), (std::vector<std::string>{"devices", "peer-list", "ice-servers", "network-map"}));
  EXPECT_EQ(device_lists(f2), (std::vector<std::vector<std::string>>{{"dev-1"}}));
  auto f1 = x1.ch->take();
  EXPECT_EQ(types(f1), (std::vector<std::string>{"devices", "peer-joined"})) << "devices before the own peer-joined";
  EXPECT_EQ(device_lists(f1), (std::vector<std::vector<std::string>>{{"dev-2"}}));
  auto x3 = login(x.id(), "dev-3");
  EXPECT_EQ(device_lists(x3.ch->take()), (std::vector<std::vector<std::string>>{{"dev-1", "dev-2"}}));
  EXPECT_EQ(device_lists(x1.ch->take()), (std::vector<std::vector<std::string>>{{"dev-2", "dev-3"}}));
  EXPECT_EQ(device_lists(x2.ch->take()), (std::vector<std::vector<std::string>>{{"dev-1", "dev-3"}}));
  EXPECT_TRUE(device_lists(cb.ch->take()).empty()) << "other identities see nothing of devices";

  const json offer{{"type", "offer"}, {"sdp", "v=0"}};
  // One signal and its expected effect. The connections in reached must get exactly one frame and
  // the rest, the sender included, none.
  struct Case {
    const char* what;
    conn* from;
    std::string target;
    std::string target_device;
    std::vector<conn*> reached;
    std::string from_device;  // "" : the frame names no device
  };
  // A target device narrows delivery only between devices of one identity; an unknown device there
  // reaches nobody rather than falling back to all. From another identity the device is ignored,
  // so "dev-1" still reaches all three. The frame names the sending device only when sender and
  // target share the identity.
  const std::vector<Case> cases = {
      {"to one own device", &x3, x.id(), "dev-1", {&x1}, "dev-3"},
      {"to every own device", &x3, x.id(), "", {&x1, &x2}, "dev-3"},
      {"to a device that is not there", &x3, x.id(), "dev-9", {}, ""},
      {"another identity, device ignored", &cb, x.id(), "dev-1", {&x1, &x2, &x3}, ""},
      {"to another identity", &x1, b.id(), "dev-b", {&cb}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    state->signal(c.from->id, c.target, offer, nullptr, c.target_device);
    // All four channels are read in each round, so a stray frame fails the case that caused it and
    // does not leak into the next.
    for (conn* to : {&x1, &x2, &x3, &cb}) {
      auto got = to->ch->of_type("signal");
      const bool expected = std::find(c.reached.begin(), c.reached.end(), to) != c.reached.end();
      // Has to be an ASSERT, because got[0] is read below.
      ASSERT_EQ(got.size(), expected ? 1u : 0u);
      if (!expected) continue;
      if (c.from_device.empty())
        EXPECT_FALSE(got[0].contains("fromDeviceId"));
      else
        EXPECT_EQ(got[0]["fromDeviceId"], c.from_device);
    }
  }

  state->logout(x1.id);
  EXPECT_EQ(device_lists(x2.ch->take()), (std::vector<std::vector<std::string>>{{"dev-3"}}));
  state->logout(x3.id);
  auto last = x2.ch->take();
  // One frame with an empty list: the last remaining device is told that it is now alone, and this
  // comes before the peer-left for its own id.
  EXPECT_EQ(device_lists(last), (std::vector<std::vector<std::string>>{{}}));
  EXPECT_EQ(last.back()["type"], "peer-left");
}

// Other identities see presence per identity: b gets one peer-joined for x's first device and one
// peer-left after its last. The devices of x see each other come and go under their shared PeerId.
TEST_F(StateTest, DevicesOfOneIdentitySeeEachOtherAndPeerLeftOnlyWhenNoOtherConnectionRemains) {
  identity x, b;
  auto cb = login(b.id(), "dev-b");
  auto x1 = login(x.id(), "dev-1");
  EXPECT_TRUE(ids(x1.ch->of_type("peer-list")[0]["peers"]) == std::vector<std::string>{b.id()});
  EXPECT_EQ(cb.ch->of_type("peer-joined").size(), 1u);

  auto x2 = login(x.id(), "dev-2");
  // The second device sees its identity listed under its own PeerId, first.
  auto l2 = ids(x2.ch->of_type("peer-list")[0]["peers"]);
  EXPECT_EQ(l2, (std::vector<std::string>{x.id(), b.id()}));
  auto j1 = x1.ch->of_type("peer-joined");
  ASSERT_EQ(j1.size(), 1u);
  EXPECT_EQ(j1[0]["peer"]["peerId"], x.id());
  EXPECT_TRUE(cb.ch->of_type("peer-joined").empty()) << "b already saw x";

  // Signals to x reach both devices, never the sender.
  const json offer{{"type", "offer"}, {"sdp", "v=0"}};
  // The sender's own id is a valid target as long as another connection of that identity exists.
  EXPECT_EQ(state->signal(x1.id, x.id(), offer), shared_state::route::delivered);
  EXPECT_TRUE(x1.ch->of_type("signal").empty());
  auto s2 = x2.ch->of_type("signal");
  ASSERT_EQ(s2.size(), 1u);
  EXPECT_EQ(s2[0]["fromPeerId"], x.id());
  EXPECT_EQ(s2[0]["payload"], offer);
  // From another identity the signal goes to both devices. The count of one for x2 also depends on
  // the earlier signal having been read already.
  state->signal(cb.id, x.id(), offer);
  EXPECT_EQ(x1.ch->of_type("signal").size(), 1u);
  EXPECT_EQ(x2.ch->of_type("signal").size(), 1u);

  state->logout(x2.id);
  auto l = x1.ch->of_type("peer-left");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["peerId"], x.id());
  EXPECT_TRUE(cb.ch->of_type("peer-left").empty()) << "x1 still connected";
  state->logout(x1.id);
  EXPECT_EQ(cb.ch->of_type("peer-left").size(), 1u);
}

// A client's own id gives no_target when it has no second device. In the last call the target is
// logged in, so the refusal comes from the unknown sender connection 9999.
TEST_F(StateTest, SignalToUnknownOrFromLoggedOutIsNotRouted) {
  identity a, ghost;
  auto ca = login(a.id(), "d");
  const json offer{{"type", "offer"}, {"sdp", ""}};
  EXPECT_EQ(state->signal(ca.id, ghost.id(), offer), shared_state::route::no_target);
  EXPECT_EQ(state->signal(ca.id, a.id(), offer), shared_state::route::no_target) << "never back to the sender";
  EXPECT_EQ(state->signal(9999, a.id(), offer), shared_state::route::not_logged_in);
}

TEST_F(StateTest, SameDeviceReconnectingReplacesTheOldConnectionWithoutPeerLeft) {
  identity x, b;
  auto cb = login(b.id(), "dev-b");
  auto old = login(x.id(), "dev-1");
  // Clears the peer-joined of x's first login, so that the checks below speak of the reconnect
  // alone.
  cb.ch->take();
  auto fresh = login(x.id(), "dev-1");
  EXPECT_TRUE(old.ch->closed());
  EXPECT_TRUE(cb.ch->of_type("peer-left").empty());
  EXPECT_TRUE(cb.ch->of_type("peer-joined").empty());
  // x is missing from its own list, which shows that the old connection had been removed before
  // the list was made. Otherwise x would appear as a second device of itself.
  EXPECT_TRUE(ids(fresh.ch->of_type("peer-list")[0]["peers"]) == std::vector<std::string>{b.id()});
  // Logout goes by connection id. If it went by peer and device it would remove the fresh
  // connection here.
  state->logout(old.id);  // the old session's late logout changes nothing
  EXPECT_TRUE(cb.ch->of_type("peer-left").empty());
}

TEST_F(StateTest, ListsAndMapArraysStopAt5000Entries) {
  ASSERT_NO_FATAL_FAILURE(partner_with_peers(5200));
  identity a;
  auto ca = login(a.id(), "d");
  auto list = ca.ch->of_type("peer-list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["peers"].size(), max_list_entries);
  const json map = state->network_map_json();
  EXPECT_EQ(map["peers"].size(), max_list_entries);
  EXPECT_EQ(map["peers"][0]["peerId"], a.id()) << "local peers come first";
  EXPECT_EQ(state->health()["peers"], 5201);
  EXPECT_EQ(state->health()["nodes"], 2);
}

TEST_F(StateTest, AClientThatAsksForMapsGetsAtMostOneMapPerAskPeriod) {
  cfg.time.map_interval = std::chrono::milliseconds(150);
  state = std::make_unique<shared_state>(cfg, identity().id());
  ASSERT_NO_FATAL_FAILURE(partner_with_peers(600));
  conn c;
  c.id = state->next_id();
  state->login(c.id, c.ch, login_info{identity().id(), "asker", "d", std::nullopt, true});
  // Over 500 peers: the servers only at login, and a notice to ask.
  auto first = c.ch->take();
  ASSERT_GE(first.size(), 3u);
  EXPECT_EQ(first[first.size() - 2]["type"], "network-map");
  EXPECT_TRUE(first[first.size() - 2]["topology"]["peers"].empty());
  EXPECT_EQ(first[first.size() - 2]["topology"]["servers"].size(), 2u);
  EXPECT_EQ(first.back()["type"], "map-changed");
  // Asked within the period that began with its login, it is answered once the period is over.
  state->map_request(c.id);
  state->map_request(c.id);
  state->map_tick();
  clock.advance(std::chrono::milliseconds(149));
  state->map_tick();
  EXPECT_TRUE(c.ch->of_type("network-map").empty());
  clock.advance(std::chrono::milliseconds(1));
  state->map_tick();
  auto maps = c.ch->of_type("network-map");
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(maps[0]["topology"]["peers"].size(), 601u);
  state->map_request(c.id);
  EXPECT_TRUE(c.ch->of_type("network-map").empty());
  // The next period began with that map; a request in it waits for its end as well.
  clock.advance(std::chrono::milliseconds(149));
  state->map_tick();
  EXPECT_TRUE(c.ch->of_type("network-map").empty());
  clock.advance(std::chrono::milliseconds(1));
  state->map_tick();
  EXPECT_EQ(c.ch->of_type("network-map").size(), 1u);
}

// With a presence interval, joins and leaves wait for the next flush: a client that takes
// deltas gets one frame per flush whatever the number of changes, an older client one frame
// per change, and a peer that came and went between two flushes is no change at all.
TEST_F(StateTest, JoinsAndLeavesBetweenTwoFlushesReachEachClientAsOneChange) {
  cfg.time.presence_interval = std::chrono::milliseconds(200);
  state = std::make_unique<shared_state>(cfg, identity().id());
  identity batched_id, legacy_id, a, b, c, passing;
  conn batched, legacy;
  batched.id = state->next_id();
  state->login(batched.id, batched.ch, login_info{batched_id.id(), "b", "d", std::nullopt, true});
  legacy.id = state->next_id();
  state->login(legacy.id, legacy.ch, login_info{legacy_id.id(), "l", "d", std::nullopt, false});
  auto ca = login(a.id(), "d");
  EXPECT_TRUE(batched.ch->take().empty()) << "the list waits for the flush";
  state->presence_tick();
  for (auto* x : {&batched, &legacy, &ca}) EXPECT_EQ(x->ch->of_type("peer-list").size(), 1u);

  auto cb = login(b.id(), "d");
  auto cc = login(c.id(), "d");
  auto cp = login(passing.id(), "d");
  state->logout(cp.id);
  state->logout(ca.id);
  EXPECT_TRUE(batched.ch->take().empty());
  EXPECT_TRUE(legacy.ch->take().empty());
  EXPECT_TRUE(cb.ch->take().empty()) << "a newcomer's list waits for the flush too";
  state->presence_tick();

  const auto deltas = batched.ch->take();
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0]["type"], "peer-delta");
  EXPECT_EQ(deltas[0]["left"], json::array({a.id()}));
  const auto came = ids(deltas[0]["joined"]);
  EXPECT_EQ((std::set<std::string>(came.begin(), came.end())), (std::set<std::string>{b.id(), c.id()}));
  std::set<std::string> joined, left;
  for (const auto& f : legacy.ch->take()) {
    if (f["type"] == "peer-joined")
      joined.insert(f["peer"]["peerId"].get<std::string>());
    else if (f["type"] == "peer-left")
      left.insert(f["peerId"].get<std::string>());
    else
      ADD_FAILURE() << f.dump();
  }
  EXPECT_EQ(joined, (std::set<std::string>{b.id(), c.id()}));
  EXPECT_EQ(left, std::set<std::string>{a.id()});
  EXPECT_EQ(ids(cb.ch->of_type("peer-list").at(0)["peers"]).size(), 3u) << "the viewers and c";
  state->presence_tick();
  EXPECT_TRUE(batched.ch->take().empty()) << "nothing changed since";
}

// During a mass connect a newcomer that takes deltas gets its list of its own identity at
// once and the peers shown with a later flush: once the logins are through, or three seconds
// after its own at the latest. What changes meanwhile is part of what it gets then.
TEST_F(StateTest, DuringAMassConnectANewcomerGetsItsPeersOnceTheLoginsAreThrough) {
  cfg.time.presence_interval = std::chrono::milliseconds(200);
  struct Case {
    const char* what;
    bool logins_through;             // the sockets still logging in log in or go
    std::chrono::milliseconds held;  // from its login to the flush that sends its peers
  };
  const std::vector<Case> cases = {
      {"the logins are through", true, std::chrono::milliseconds(400)},
      {"they are not, but three seconds passed", false, std::chrono::milliseconds(3000)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    state = std::make_unique<shared_state>(cfg, identity().id());
    identity a, newcomer_id, late;
    auto ca = login(a.id(), "d");
    state->presence_tick();
    // Sockets between accept and login: more than the 64 that make it a mass connect.
    for (int i = 0; i < 70; ++i) ASSERT_TRUE(state->try_open_socket());
    conn newcomer;
    newcomer.id = state->next_id();
    state->login(newcomer.id, newcomer.ch, login_info{newcomer_id.id(), "n", "d", std::nullopt, true});
    state->presence_tick();
    const auto first = newcomer.ch->take();
    ASSERT_EQ(types(first), (std::vector<std::string>{"peer-list", "ice-servers", "network-map"}));
    EXPECT_TRUE(first[0]["peers"].empty());

    // A peer that comes meanwhile is not sent on its own: it is part of the list to come.
    clock.advance(std::chrono::milliseconds(200));
    auto cl = login(late.id(), "d");
    state->presence_tick();
    for (auto t = std::chrono::milliseconds(400); t < k.held; t += std::chrono::milliseconds(200)) {
      clock.advance(std::chrono::milliseconds(200));
      state->presence_tick();
    }
    EXPECT_TRUE(newcomer.ch->of_type("peer-delta").empty());

    if (k.logins_through)
      for (int i = 0; i < 70; ++i) state->socket_closed();
    clock.advance(std::chrono::milliseconds(200));
    state->presence_tick();
    std::set<std::string> got;
    for (const auto& f : newcomer.ch->of_type("peer-delta"))
      for (const auto& p : f["joined"]) got.insert(p["peerId"].get<std::string>());
    EXPECT_EQ(got, (std::set<std::string>{a.id(), late.id()}));
    // From then on it gets each change.
    state->logout(cl.id);
    state->presence_tick();
    const auto gone = newcomer.ch->of_type("peer-delta");
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0]["left"], json::array({late.id()}));
  }
}

// Follows one link, id 7, through its life: the snapshot on linking, a peer announced by the
// partner, signals both ways, local changes passed on, and the link's end.
TEST_F(StateTest, PartnerPeersAreListedRoutedAndLeaveWithTheLink) {
  auto link = std::make_shared<fake_channel>();
  identity a, remote, me;
  auto ca = login(a.id(), "d");
  ca.ch->take();
  ASSERT_TRUE(
      state->partner_up(7, link, partner_hello{partner_key, "ws://relay-b.test", "0.4.4", geo_point{1, 2}}, true));
  // On linking, the partner is sent the peers already logged in here, so it need not wait for
  // their next change.
  auto snap = link->of_type("relay-state");
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(ids(snap[0]["peers"]), std::vector<std::string>{a.id()});

  state->partner_peer(7, {remote.id(), "Remy", geo_point{3, 4}, {}});
  auto joined = ca.ch->of_type("peer-joined");
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0]["peer"]["displayName"], "Remy");

  // Local signal to the remote peer goes over the link; the partner's signal comes back.
  const json answer{{"type", "answer"}, {"sdp", "a"}};
  EXPECT_EQ(state->signal(ca.id, remote.id(), answer), shared_state::route::delivered);
  auto fwd = link->of_type("relay-signal");
  ASSERT_EQ(fwd.size(), 1u);
  EXPECT_EQ(fwd[0]["fromPeerId"], a.id());
  EXPECT_EQ(fwd[0]["targetPeerId"], remote.id());
  // Accepted because link 7 announced remote earlier. The same call for me, whom the link has not
  // announced, is dropped below.
  state->partner_signal(7, remote.id(), a.id(), answer);
  auto got = ca.ch->of_type("signal");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["fromPeerId"], remote.id());
  // A partner cannot speak for peers it does not host.
  state->partner_signal(7, me.id(), a.id(), answer);
  EXPECT_TRUE(ca.ch->of_type("signal").empty());

  const json map = state->network_map_json();
  // This relay is the first server in the map and the partner the second. In the peers array the
  // local client likewise precedes the partner's peer, hence index 1.
  ASSERT_EQ(map["servers"].size(), 2u);
  EXPECT_EQ(map["servers"][1]["url"], "ws://relay-b.test");
  EXPECT_EQ(map["servers"][1]["peerCount"], 1);
  EXPECT_EQ(map["servers"][1]["geo"]["lat"], 1);
  EXPECT_EQ(map["peers"][1]["serverUrl"], "ws://relay-b.test");

  // Local presence changes are told to the partner.
  auto cm = login(me.id(), "d");
  EXPECT_EQ(link->of_type("relay-peer").size(), 1u);
  state->logout(cm.id);
  EXPECT_EQ(link->of_type("relay-peer-gone").size(), 1u);
  // Drops the joined and left frames about me, which would otherwise be counted with the one
  // peer-left expected from the link going down.
  ca.ch->take();

  state->partner_down(7);
  auto left = ca.ch->of_type("peer-left");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["peerId"], remote.id());
  EXPECT_EQ(state->health()["nodes"], 1);
}

// When a partner whose peers fill the shown places drops, the clients waiting for a place
// come into view all at once: each gets the one change that everyone gets, without its own
// entry, wherever that entry lies in it (first, in the middle, last; batched or not).
TEST_F(StateTest, ClientsComingIntoViewTogetherGetTheChangeWithoutThemselves) {
  // The cap goes into cfg before the state is rebuilt; the state made by SetUp is discarded.
  cfg.lim.max_shown_peers = 3;
  state = std::make_unique<shared_state>(cfg, identity().id());
  auto link = std::make_shared<fake_channel>();
  ASSERT_TRUE(state->partner_up(1, link, partner_hello{partner_key, "ws://relay-b.test", "", std::nullopt}, false));
  std::vector<identity> remote(3);
  std::vector<remote_peer> snapshot;
  for (const auto& r : remote) snapshot.push_back({r.id(), "r", std::nullopt, {}});
  // Three partner peers fill the three places, so the local clients logged in next start out of
  // view.
  state->partner_snapshot(1, snapshot);
  // Four local clients wait for a place, batched and not, alternately.
  std::vector<identity> local(4);
  std::vector<conn> conns;
  for (std::size_t i = 0; i < local.size(); ++i) {
    conn c;
    c.id = state->next_id();
    // The last field asks for batched changes: clients 0 and 2 get peer-delta, clients 1 and 3 get
    // single peer-left and peer-joined frames.
    state->login(c.id, c.ch, login_info{local[i].id(), "l", "d", std::nullopt, i % 2 == 0});
    conns.push_back(c);
  }
  for (auto& c : conns) c.ch->take();

  // Frees all three places in one step, so the removals and the arrivals belong to the same
  // change.
  state->partner_down(1);
  // Three come into view (the cap), in the order they logged in; the fourth still waits.
  const std::vector<std::string> shown{local[0].id(), local[1].id(), local[2].id()};
  for (std::size_t i = 0; i < conns.size(); ++i) {
    // Both kinds of frame are folded into the same two sets, so batched and unbatched clients are
    // held to the same result.
    std::set<std::string> gone, came;
    for (const auto& f : conns[i].ch->take()) {
      if (f["type"] == "peer-delta") {
        EXPECT_EQ(i % 2, 0u) << "only clients that asked for deltas get them";
        for (const auto& id : f["left"]) gone.insert(id);
        for (const auto& p : f["joined"]) came.insert(p["peerId"].get<std::string>());
      } else if (f["type"] == "peer-left") {
        gone.insert(f["peerId"].get<std::string>());
      } else if (f["type"] == "peer-joined") {
        came.insert(f["peer"]["peerId"].get<std::string>());
      }
    }
    std::set<std::string> want(shown.begin(), shown.end());
    // Client 1, for example, must see clients 0 and 2 arrive. Client 3 is not among the shown, so
    // nothing is erased and it must see all three.
    want.erase(local[i].id());
    EXPECT_EQ(gone, ids_of(remote)) << "client " << i;
    EXPECT_EQ(came, want) << "client " << i;
  }
}

TEST_F(StateTest, DeviceOnPartnerCountsAsOtherDeviceOfTheIdentity) {
  auto link = std::make_shared<fake_channel>();
  identity x;
  auto x1 = login(x.id(), "dev-1");
  x1.ch->take();
  ASSERT_TRUE(state->partner_up(3, link, partner_hello{partner_key, "ws://b", "", std::nullopt}, false));
  // The identity logged in here also appears on the partner. The local device gets a peer-joined
  // with its own PeerId, just as for a second local device.
  state->partner_snapshot(3, {{x.id(), "x", std::nullopt, {}}});
  auto j = x1.ch->of_type("peer-joined");
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["peer"]["peerId"], x.id());
  // A snapshot replaces what the link announced before, so an empty one makes the partner's x
  // leave although the link stays up.
  state->partner_snapshot(3, {});
  EXPECT_EQ(x1.ch->of_type("peer-left").size(), 1u);
}

TEST_F(StateTest, DuplicateLinksResolveToTheOneDialledByTheSmallerKey) {
  auto l1 = std::make_shared<fake_channel>();
  auto l2 = std::make_shared<fake_channel>();
  const partner_hello hello{partner_key, "ws://b", "", std::nullopt};
  // The keys are random, so either case may come up and the checks are written for both. The last
  // argument of partner_up is true for a link dialled from here. If our key is smaller, l1 stays
  // and l2 is refused; otherwise l2 takes over and l1 is closed.
  const bool we_are_smaller = state->public_key() < partner_key;
  ASSERT_TRUE(state->partner_up(1, l1, hello, true));
  const bool second = state->partner_up(2, l2, hello, false);
  EXPECT_EQ(second, !we_are_smaller);
  EXPECT_EQ(l1->closed(), !we_are_smaller);
}

// A partner that announces the id of a peer logged in here gets none of the signals meant
// for it and cannot speak as it to others; the peer's own devices still reach each other.
TEST_F(StateTest, APartnerCannotShadowALocalPeer) {
  auto link = std::make_shared<fake_channel>();
  ASSERT_TRUE(state->partner_up(1, link, partner_hello{partner_key, "ws://relay-b.test", "", std::nullopt}, false));
  identity victim, other;
  auto cv = login(victim.id(), "dev-1");
  auto co = login(other.id(), "dev-1");
  state->partner_peer(1, {victim.id(), "Victim", std::nullopt, {}});  // also on the partner, it says
  cv.ch->take();
  co.ch->take();
  link->take();
  const json offer{{"type", "offer"}, {"sdp", "secret"}};

  std::size_t copies = 0;
  EXPECT_EQ(state->signal(co.id, victim.id(), offer, &copies), shared_state::route::delivered);
  EXPECT_EQ(copies, 1u);
  EXPECT_EQ(cv.ch->of_type("signal").size(), 1u);
  EXPECT_TRUE(link->of_type("relay-signal").empty()) << "a signal for a local peer left the relay";

  state->partner_signal(1, victim.id(), other.id(), offer);
  EXPECT_TRUE(co.ch->of_type("signal").empty()) << "the partner spoke as a local peer";

  // The victim's own devices across relays: both directions still work.
  EXPECT_EQ(state->signal(cv.id, victim.id(), offer, &copies), shared_state::route::delivered);
  EXPECT_EQ(copies, 1u);
  EXPECT_EQ(link->of_type("relay-signal").size(), 1u);
  // A partner's signal "from" the victim to the victim that names no device would reach it
  // as a peer with its own id: dropped.
  state->partner_signal(1, victim.id(), victim.id(), offer);
  EXPECT_TRUE(cv.ch->of_type("signal").empty()) << "a signal from the own id without a device got through";
  state->partner_signal(1, victim.id(), victim.id(), offer, "dev-2");
  const auto own = cv.ch->of_type("signal");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0]["fromDeviceId"], "dev-2");
}

// Frames reach a client in the order of the changes that caused them, whatever thread
// delivers them: a "peer-joined" never overtakes the "peer-list" computed before it.
TEST_F(StateTest, FramesReachAClientInTheOrderOfTheChanges) {
  auto link = std::make_shared<fake_channel>();
  ASSERT_TRUE(state->partner_up(1, link, partner_hello{partner_key, "ws://relay-b.test", "", std::nullopt}, false));
  identity a, remote;
  auto ch = std::make_shared<stalling_channel>();
  const auto id = state->next_id();
  // Runs on its own thread because its first send blocks until release().
  std::thread login_thread([&] { state->login(id, ch, login_info{a.id(), "a", "dev", std::nullopt}); });
  ch->wait_stalled();  // the login is in the state; its frames are not delivered yet
  // This call may block behind the stalled delivery or leave its frame for the other thread; the
  // test accepts either, so the call must not hold up the main thread.
  std::thread partner_thread([&] { state->partner_peer(1, {remote.id(), "Remy", std::nullopt, {}}); });
  // Give the later change every chance to overtake before the first delivery goes on.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Comes before both joins, since the login thread cannot finish without it.
  ch->release();
  login_thread.join();
  partner_thread.join();
  std::vector<std::string> types;
  for (const auto& f : ch->take()) types.push_back(f["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"peer-list", "ice-servers", "network-map", "peer-joined"}));
}

}  // namespace
