// Integration tests of what lets the relay carry many peers: joins and leaves gathered into
// one change per interval, the cap on the peers a client is shown and who is shown past it,
// a partner's snapshot and its re-synchronisation, and the devices of one identity across
// federated relays. The real binary on loopback, real WebSocket clients.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "fake_partner.hpp"
#include "relay_process.hpp"
#include "test_keys.hpp"
#include "ws_test_client.hpp"

using namespace relay;
using namespace relay::testing;
using namespace std::chrono_literals;
namespace websocket = boost::beast::websocket;

namespace {

// A client that keeps the peers it is shown from every frame it reads, as the desktop
// client keeps its list; with `batches` it asks for "peer-delta" frames.
struct viewer {
  std::unique_ptr<ws_client> ws;
  std::set<std::string> peers;
  std::size_t presence_frames = 0;  // frames that changed the view, after login
  std::size_t legacy_frames = 0;    // of them "peer-joined"/"peer-left"
  std::vector<std::string> device_ids;
  bool got_devices = false;
  std::size_t maps = 0;         // "network-map" frames after login
  std::size_t map_changes = 0;  // "map-changed" frames
  json last_map;

  void apply(const json& f) {
    const std::string type = f["type"];
    if (type == "peer-list") {
      peers.clear();
      for (const auto& p : f["peers"]) peers.insert(p["peerId"].get<std::string>());
    } else if (type == "peer-joined") {
      peers.insert(f["peer"]["peerId"].get<std::string>());
      ++presence_frames;
      ++legacy_frames;
    } else if (type == "peer-left") {
      peers.erase(f["peerId"].get<std::string>());
      ++presence_frames;
      ++legacy_frames;
    } else if (type == "peer-delta") {
      for (const auto& id : f["left"]) peers.erase(id.get<std::string>());
      for (const auto& p : f["joined"]) {
        EXPECT_TRUE(p.contains("fingerprint") && p.contains("displayName"));
        peers.insert(p["peerId"].get<std::string>());
      }
      ++presence_frames;
    } else if (type == "devices") {
      got_devices = true;
      device_ids = f["deviceIds"].get<std::vector<std::string>>();
    } else if (type == "network-map") {
      ++maps;
      last_map = f["topology"];
    } else if (type == "map-changed") {
      ++map_changes;
    }
  }

  bool login(unsigned short port, const identity& who, bool batches, const std::string& device = "device-1") {
    ws = std::make_unique<ws_client>(port);
    json reg{{"type", "register"}, {"peerId", who.id()}, {"displayName", "viewer"}, {"deviceId", device}};
    if (batches) reg["batches"] = true;
    ws->send(reg);
    auto ch = ws->recv_type("challenge");
    if (!ch) return false;
    ws->send(json{{"type", "challenge-response"}, {"signature", who.sign_nonce((*ch)["nonce"])}});
    while (auto f = ws->recv()) {
      apply(*f);
      if ((*f)["type"] == "network-map") {
        presence_frames = legacy_frames = maps = map_changes = 0;
        return true;
      }
    }
    return false;
  }

  // Reads frames until `done` holds; false after the timeout.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds timeout = patience) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto f = ws->recv(left);
      if (!f) return false;
      apply(*f);
    }
    return true;
  }
  bool converges_to(const std::set<std::string>& want, std::chrono::milliseconds timeout = patience) {
    return until([&] { return peers == want; }, timeout);
  }
};

std::set<std::string> ids_of(const std::vector<identity>& who) {
  std::set<std::string> out;
  for (const auto& w : who) out.insert(w.id());
  return out;
}

std::vector<std::string> with(std::vector<std::string> args, std::initializer_list<std::string> more) {
  args.insert(args.end(), more);
  return args;
}

const std::vector<std::string> fast{"--map-interval-ms", "100"};

TEST(RelayScale, JoinsAndLeavesArriveBatchedAndEveryViewConvergesAfterChurn) {
  crypto::init();
  relay_process relay(with(fast, {"--presence-interval-ms", "300"}));
  identity batched_id, legacy_id;
  viewer batched, legacy;
  ASSERT_TRUE(batched.login(relay.port(), batched_id, true));
  ASSERT_TRUE(legacy.login(relay.port(), legacy_id, false));

  // Churn: 30 log in, 10 of them leave, 5 more come and 2 of those go again at once.
  std::vector<identity> who(35);
  std::vector<std::unique_ptr<ws_client>> conns;
  for (std::size_t i = 0; i < 30; ++i) {
    conns.push_back(std::make_unique<ws_client>(relay.port()));
    ASSERT_TRUE(conns.back()->login(who[i], "d"));
  }
  for (std::size_t i = 0; i < 10; ++i) conns[i].reset();
  for (std::size_t i = 30; i < 35; ++i) {
    conns.push_back(std::make_unique<ws_client>(relay.port()));
    ASSERT_TRUE(conns.back()->login(who[i], "d"));
  }
  conns[30].reset();
  conns[31].reset();
  std::set<std::string> truth;
  for (std::size_t i = 0; i < conns.size(); ++i)
    if (conns[i]) truth.insert(who[i].id());

  // Each viewer sees the churned peers and the other viewer.
  auto and_also = [](std::set<std::string> ids, const identity& other) {
    ids.insert(other.id());
    return ids;
  };
  EXPECT_TRUE(batched.converges_to(and_also(truth, legacy_id))) << batched.peers.size() << " of " << truth.size() + 1;
  EXPECT_TRUE(legacy.converges_to(and_also(truth, batched_id))) << legacy.peers.size() << " of " << truth.size() + 1;
  // One frame per flush, never one per event: each flush that changes the view of the
  // batched client brings the older client one frame or more, and the older client had the
  // batched one in its list already (the state tests count the frames of each flush).
  EXPECT_LE(batched.presence_frames, legacy.presence_frames + 1);
  EXPECT_EQ(batched.legacy_frames, 0u);
  // A client that knows nothing new gets what it always got.
  EXPECT_EQ(legacy.legacy_frames, legacy.presence_frames);

  // A newcomer's list is the truth too, whichever way it takes it.
  viewer late_batched, late_legacy;
  ASSERT_TRUE(late_batched.login(relay.port(), identity(), true));
  ASSERT_TRUE(late_legacy.login(relay.port(), identity(), false));
  // Each sees the others: the two viewers before it and the other newcomer.
  for (viewer* v : {&late_batched, &late_legacy})
    EXPECT_TRUE(v->until([&] {
      return v->peers.size() == truth.size() + 3 &&
             std::includes(v->peers.begin(), v->peers.end(), truth.begin(), truth.end());
    })) << v->peers.size();
}

TEST(RelayScale, PastTheCapClientsAreShownThePeersOnlineLongest) {
  crypto::init();
  relay_process relay(with(fast, {"--presence-interval-ms", "50", "--max-shown-peers", "3"}));
  std::vector<identity> p(5);
  std::vector<std::unique_ptr<ws_client>> conns;
  for (auto& who : p) {
    conns.push_back(std::make_unique<ws_client>(relay.port()));
    ASSERT_TRUE(conns.back()->login(who, "d"));
  }
  identity b, l;
  viewer batched, legacy;
  ASSERT_TRUE(batched.login(relay.port(), b, true));
  ASSERT_TRUE(legacy.login(relay.port(), l, false));
  EXPECT_EQ(batched.peers, ids_of({p[0], p[1], p[2]}));
  EXPECT_EQ(legacy.peers, ids_of({p[0], p[1], p[2]}));

  // The longest online leaves: the next in line takes its place.
  conns[0].reset();
  EXPECT_TRUE(batched.converges_to(ids_of({p[1], p[2], p[3]})));
  EXPECT_TRUE(legacy.converges_to(ids_of({p[1], p[2], p[3]})));

  // Signals reach a peer whether it is shown or not.
  batched.ws->send(
      json{{"type", "signal"}, {"targetPeerId", p[4].id()}, {"payload", {{"type", "offer"}, {"sdp", "x"}}}});
  auto s = conns[4]->recv_type("signal");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["payload"]["sdp"], "x");

  // Two more go: p4 and then the batched viewer itself move up; a client is never shown
  // itself, so it sees one fewer.
  conns[1].reset();
  conns[2].reset();
  EXPECT_TRUE(batched.converges_to(ids_of({p[3], p[4]})));
  EXPECT_TRUE(legacy.converges_to(ids_of({p[3], p[4], b})));
}

TEST(RelayScale, PartnerSnapshotsReachClientsInBatchesAndDropAndReturnResynchronise) {
  crypto::init();
  fake_partner partner;
  // A queue of 64 entries: one frame per announced peer would drop both clients at once.
  relay_process relay(
      with(fast, {"--partner", partner.key.id(), "--presence-interval-ms", "100", "--max-queue-frames", "64"}));
  identity batched_id, legacy_id;
  viewer batched, legacy;
  ASSERT_TRUE(batched.login(relay.port(), batched_id, true));
  ASSERT_TRUE(legacy.login(relay.port(), legacy_id, false));

  std::vector<identity> remote(500);
  auto snapshot = [&](std::size_t from, std::size_t to) {
    json peers = json::array();
    for (std::size_t i = from; i < to; ++i)
      peers.push_back(json{{"peerId", remote[i].id()}, {"displayName", "r"}, {"geo", nullptr}});
    return peers;
  };
  // What a viewer should see: the partner's peers from..to and the other viewer.
  auto range = [&](std::size_t from, std::size_t to, const identity& other) {
    std::set<std::string> out{other.id()};
    for (std::size_t i = from; i < to; ++i) out.insert(remote[i].id());
    return out;
  };
  partner.connect(relay, snapshot(0, 400));
  EXPECT_TRUE(batched.converges_to(range(0, 400, legacy_id)));
  EXPECT_TRUE(legacy.converges_to(range(0, 400, batched_id)));
  EXPECT_LE(batched.presence_frames, 2u);
  EXPECT_FALSE(legacy.ws->closed());

  // The partner drops: its peers leave, in batches again.
  partner.link.reset();
  EXPECT_TRUE(batched.converges_to({legacy_id.id()}));
  EXPECT_TRUE(legacy.converges_to({batched_id.id()}));
  // It returns with a snapshot that keeps some and brings others.
  fake_partner again{partner.key, nullptr};
  again.connect(relay, snapshot(100, 500));
  EXPECT_TRUE(batched.converges_to(range(100, 500, legacy_id)));
  EXPECT_TRUE(legacy.converges_to(range(100, 500, batched_id)));
  EXPECT_LE(batched.presence_frames, 4u);
  EXPECT_FALSE(batched.ws->closed());
  EXPECT_FALSE(legacy.ws->closed());
  // A second snapshot on the same link is applied as a difference.
  again.link->send(json{{"type", "relay-state"}, {"peers", snapshot(200, 500)}});
  EXPECT_TRUE(batched.converges_to(range(200, 500, legacy_id)));
  EXPECT_TRUE(legacy.converges_to(range(200, 500, batched_id)));
}

TEST(RelayScale, SignalsPassThePeerListsQueuedAheadOfThem) {
  crypto::init();
  fake_partner partner;
  relay_process relay(with(fast, {"--partner", partner.key.id(), "--presence-interval-ms", "50"}));
  // A reader that has stopped reading, with a small receive window: what the relay sends it
  // waits in the relay's queue (a client busy taking in thousands of peers looks alike).
  net::io_context ioc;
  websocket::stream<tcp::socket> slow(ioc);
  slow.next_layer().open(tcp::v4());
  slow.next_layer().set_option(net::socket_base::receive_buffer_size(4096));
  slow.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), relay.port()));
  slow.handshake("127.0.0.1", "/");
  slow.read_message_max(64 * 1024 * 1024);
  beast::flat_buffer buf;
  auto read = [&] {
    buf.consume(buf.size());
    slow.read(buf);
    return json::parse(beast::buffers_to_string(buf.data()));
  };
  auto write = [&](const json& j) {
    slow.text(true);
    slow.write(net::buffer(j.dump()));
  };
  identity slow_id;
  write(json{
      {"type", "register"}, {"peerId", slow_id.id()}, {"displayName", "slow"}, {"deviceId", "d"}, {"batches", true}});
  const json challenge = read();
  ASSERT_EQ(challenge["type"], "challenge");
  write(json{{"type", "challenge-response"}, {"signature", slow_id.sign_nonce(challenge["nonce"])}});
  while (read()["type"] != "network-map") {
  }

  // Sets of 4000 peers with long names take turns on a partner: several megabytes of deltas
  // for the slow reader, more than the sockets' buffers hold, all of it sent once a client
  // that reads has each set.
  constexpr std::size_t rounds = 5;
  std::vector<identity> set_a(4000), set_b(4000);
  auto snapshot = [](const std::vector<identity>& who) {
    json peers = json::array();
    for (const auto& r : who)
      peers.push_back(json{{"peerId", r.id()}, {"displayName", std::string(250, 'n')}, {"geo", nullptr}});
    return peers;
  };
  viewer watcher;
  ASSERT_TRUE(watcher.login(relay.port(), identity(), true));
  partner.connect(relay, snapshot(set_a));
  for (std::size_t round = 0; round < rounds; ++round) {
    const auto& now = round % 2 == 0 ? set_a : set_b;
    if (round > 0) partner.link->send(json{{"type", "relay-state"}, {"peers", snapshot(now)}});
    ASSERT_TRUE(
        watcher.until([&] { return watcher.peers.size() == now.size() + 1 && watcher.peers.count(now.front().id()); }));
  }
  const std::size_t queued = 1 + rounds * set_a.size();  // the watcher and every set's arrival

  // A signal for the slow reader, handled by the relay before the sender's next frame.
  identity sender_id;
  ws_client sender(relay.port());
  ASSERT_TRUE(sender.login(sender_id, "d"));
  sender.send(
      json{{"type", "signal"}, {"targetPeerId", slow_id.id()}, {"payload", {{"type", "offer"}, {"sdp", "first"}}}});
  sender.send(json{{"type", "no-such-frame"}});
  ASSERT_TRUE(sender.recv_type("error"));

  // It reaches the slow reader before most of the peers queued ahead of it.
  std::size_t peers_before = 0;
  for (;;) {
    const json f = read();
    if (f["type"] == "signal") {
      EXPECT_EQ(f["payload"]["sdp"], "first");
      break;
    }
    if (f["type"] == "peer-delta") peers_before += f["joined"].size();
  }
  EXPECT_LT(peers_before, queued - set_a.size());
  // The rest follows.
  while (peers_before < queued) {
    const json f = read();
    if (f["type"] == "peer-delta") peers_before += f["joined"].size();
  }
}

TEST(RelayScale, ClientsThatAskForMapsAreToldOfChangesAndGetTheMapOnlyOnRequest) {
  crypto::init();
  relay_process relay(with(fast, {"--presence-interval-ms", "50"}));
  identity mover_id;
  viewer asker, legacy;
  ASSERT_TRUE(asker.login(relay.port(), identity(), true));
  ASSERT_TRUE(legacy.login(relay.port(), identity(), false));
  ws_client mover(relay.port());
  ASSERT_TRUE(mover.login(mover_id, "d"));
  ASSERT_TRUE(asker.until([&] { return asker.peers.count(mover_id.id()) != 0; }));

  mover.send(json{{"type", "geo-update"}, {"geo", {{"lat", 10}, {"lng", 20}}}});
  auto moved = [&](const json& topology) {
    if (!topology.is_object()) return false;
    for (const auto& p : topology["peers"])
      if (p["peerId"] == mover_id.id()) return p["geo"].is_object() && p["geo"]["lat"] == 10;
    return false;
  };
  // A client of the old protocol gets the map broadcast.
  EXPECT_TRUE(legacy.until([&] { return legacy.maps > 0 && moved(legacy.last_map); }));
  // One that asks is told of the change and gets the map when it asks, never by itself.
  std::size_t requests = 0;
  EXPECT_TRUE(asker.until([&] {
    if (asker.maps == requests && asker.map_changes > 0 && !(requests > 0 && moved(asker.last_map))) {
      asker.map_changes = 0;
      asker.ws->send(json{{"type", "map-request"}});
      ++requests;
    }
    return asker.maps == requests && requests > 0 && moved(asker.last_map);
  }));
  EXPECT_EQ(asker.maps, requests);

  // At rest: neither maps nor notices.
  asker.map_changes = 0;
  EXPECT_FALSE(asker.until([&] { return asker.maps > requests || asker.map_changes > 0; }, 600ms));
}

TEST(RelayScale, DuringAMassConnectANewcomerGetsItsListAtOnceAndItsPeersOnceTheLoginsAreThrough) {
  crypto::init();
  relay_process relay(with(fast, {"--presence-interval-ms", "50", "--max-connections-per-address", "200"}));
  std::vector<identity> who(3);
  std::vector<std::unique_ptr<ws_client>> conns;
  for (const auto& w : who) {
    conns.push_back(std::make_unique<ws_client>(relay.port()));
    ASSERT_TRUE(conns.back()->login(w, "d"));
  }
  // Connections still logging in, as when thousands connect at once: sockets that have not
  // sent their upgrade yet (the relay accepts them before the newcomers, which come later).
  net::io_context ioc;
  std::vector<tcp::socket> logging_in;
  for (int i = 0; i < 80; ++i) {
    logging_in.emplace_back(ioc);
    logging_in.back().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), relay.port()));
  }

  // A client that takes deltas has its list, servers and map at once; its peers wait for the
  // logins under way.
  identity batched_id, legacy_id, late_id;
  viewer batched, legacy;
  ASSERT_TRUE(batched.login(relay.port(), batched_id, true));
  EXPECT_TRUE(batched.peers.empty());
  // A client of the old protocol has its peers in its list, as always.
  ASSERT_TRUE(legacy.login(relay.port(), legacy_id, false));
  auto all = ids_of(who);
  all.insert(batched_id.id());
  EXPECT_EQ(legacy.peers, all);
  // A peer that comes meanwhile is part of what the waiting newcomer is sent later.
  conns.push_back(std::make_unique<ws_client>(relay.port()));
  ASSERT_TRUE(conns.back()->login(late_id, "d"));
  all.insert(late_id.id());
  all.insert(legacy_id.id());
  all.erase(batched_id.id());

  // The logins are through: its peers follow in "peer-delta" frames, and its view is the
  // truth (and stays so: a change after them reaches it too).
  for (auto& s : logging_in) s.close();
  EXPECT_TRUE(batched.converges_to(all)) << batched.peers.size() << " of " << all.size();
  EXPECT_EQ(batched.legacy_frames, 0u);
  conns.front().reset();
  all.erase(who.front().id());
  EXPECT_TRUE(batched.converges_to(all));
  all.erase(legacy_id.id());
  all.insert(batched_id.id());
  EXPECT_TRUE(legacy.converges_to(all));
}

TEST(RelayScale, AClientThatAsksForMapsGetsAMapOfManyPeersWhenItAsksNotWithItsLogin) {
  crypto::init();
  fake_partner partner;
  relay_process relay(with(fast, {"--partner", partner.key.id(), "--presence-interval-ms", "50"}));
  viewer legacy;
  ASSERT_TRUE(legacy.login(relay.port(), identity(), false));
  json peers = json::array();
  for (int i = 0; i < 600; ++i)
    peers.push_back(json{{"peerId", identity().id()}, {"displayName", "r"}, {"geo", nullptr}});
  partner.connect(relay, peers);
  auto has_peers = [](const json& topology, std::size_t n) {
    return topology.is_object() && topology["peers"].size() == n && topology["servers"].size() == 2;
  };
  // The broadcast map holds them (the relay's map, rebuilt once per interval, too).
  ASSERT_TRUE(legacy.until([&] { return has_peers(legacy.last_map, 601); }));

  // A newcomer that asks for maps gets the servers only, and a "map-changed" to ask for the
  // rest; asked, it gets the whole map.
  viewer asker;
  ASSERT_TRUE(asker.login(relay.port(), identity(), true));
  EXPECT_TRUE(has_peers(asker.last_map, 0)) << asker.last_map.dump().substr(0, 200);
  ASSERT_TRUE(asker.until([&] { return asker.map_changes > 0; }));
  asker.ws->send(json{{"type", "map-request"}});
  ASSERT_TRUE(asker.until([&] { return asker.maps > 0; }));
  EXPECT_TRUE(has_peers(asker.last_map, 602)) << asker.last_map["peers"].size();
  // A newcomer of the old protocol gets the whole map with its login, as before.
  viewer legacy_late;
  ASSERT_TRUE(legacy_late.login(relay.port(), identity(), false));
  EXPECT_TRUE(has_peers(legacy_late.last_map, 602) || has_peers(legacy_late.last_map, 603));
}

TEST(RelayScale, DevicesOfOneIdentityFindEachOtherAcrossFederatedRelays) {
  crypto::init();
  auto key_file = [] {
    const auto path = std::filesystem::temp_directory_path() / ("relay-key-" + crypto::random_hex(6));
    const auto kp = crypto::load_or_create_key(path.string(), true);
    return std::pair{path.string(), kp.public_hex()};
  };
  auto [key_a, pub_a] = key_file();
  auto [key_b, pub_b] = key_file();
  relay_process relay_b(with(fast, {"--key-file", key_b, "--partner", pub_a}));
  relay_process relay_a(with(fast, {"--key-file", key_a, "--partner", pub_b + "@" + relay_b.url()}));
  ASSERT_TRUE(eventually([&] { return json::parse(http_get(relay_b.port(), "/health").body())["nodes"] == 2; }));
  ASSERT_EQ(json::parse(http_get(relay_a.port(), "/health").body())["nodes"], 2);

  identity me, other;
  viewer on_a, on_b, stranger;
  ASSERT_TRUE(on_a.login(relay_a.port(), me, false, "laptop"));
  ASSERT_TRUE(stranger.login(relay_b.port(), other, false, "x"));
  ASSERT_TRUE(on_b.login(relay_b.port(), me, false, "phone"));
  // Each device is told of the other, and sees its own id stand for it.
  EXPECT_TRUE(on_b.until([&] { return on_b.device_ids == std::vector<std::string>{"laptop"}; }));
  EXPECT_TRUE(
      on_a.until([&] { return on_a.device_ids == std::vector<std::string>{"phone"} && on_a.peers.count(me.id()); }));
  EXPECT_TRUE(on_b.until([&] { return on_b.peers.count(me.id()) != 0; }));
  // Another identity sees one PeerId and never a device id.
  EXPECT_TRUE(stranger.until([&] { return stranger.peers == std::set<std::string>{me.id()}; }));
  EXPECT_FALSE(stranger.got_devices);

  // Signals addressed to one device cross the federation and name the sending device.
  on_a.ws->send(json{{"type", "signal"},
                     {"targetPeerId", me.id()},
                     {"targetDeviceId", "phone"},
                     {"payload", {{"type", "offer"}, {"sdp", "to-phone"}}}});
  auto s = on_b.ws->recv_type("signal");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["fromPeerId"], me.id());
  EXPECT_EQ((*s)["fromDeviceId"], "laptop");
  EXPECT_EQ((*s)["payload"]["sdp"], "to-phone");
  on_b.ws->send(json{{"type", "signal"},
                     {"targetPeerId", me.id()},
                     {"targetDeviceId", "laptop"},
                     {"payload", {{"type", "answer"}, {"sdp", "to-laptop"}}}});
  auto back = on_a.ws->recv_type("signal");
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["fromDeviceId"], "phone");
  EXPECT_EQ((*back)["payload"]["sdp"], "to-laptop");
  // Addressed to a device that is nowhere: nobody gets it (the phone's next signal is the
  // one sent after it).
  on_a.ws->send(json{{"type", "signal"},
                     {"targetPeerId", me.id()},
                     {"targetDeviceId", "tablet"},
                     {"payload", {{"type", "offer"}, {"sdp", "lost"}}}});
  on_a.ws->send(json{{"type", "signal"},
                     {"targetPeerId", me.id()},
                     {"targetDeviceId", "phone"},
                     {"payload", {{"type", "offer"}, {"sdp", "after-lost"}}}});
  auto after = on_b.ws->recv_type("signal");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["payload"]["sdp"], "after-lost");

  // The phone goes: the laptop is told no other device is left, then its own id leaves.
  on_b.ws.reset();
  EXPECT_TRUE(on_a.until([&] { return on_a.device_ids.empty() && !on_a.peers.count(me.id()); }));
  // A relay stopped with its partner link and its clients up exits cleanly (the sessions left
  // in its I/O contexts once logged out of a state already destroyed).
  EXPECT_TRUE(relay_a.stop()) << relay_a.log();
  std::filesystem::remove(key_a);
  std::filesystem::remove(key_b);
}

}  // namespace
