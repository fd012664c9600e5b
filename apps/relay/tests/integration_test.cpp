// Integration tests: the real tarnwick-relay binary on loopback, real WebSocket clients.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fake_partner.hpp"
#include "federation_logic.hpp"
#include "relay_process.hpp"
#include "test_keys.hpp"
#include "ws_test_client.hpp"

using namespace relay;
using namespace relay::testing;
using namespace std::chrono_literals;

namespace {

class RelayIntegration : public ::testing::Test {
 protected:
  void SetUp() override { crypto::init(); }
  static json offer(const std::string& sdp = "v=0") { return json{{"type", "offer"}, {"sdp", sdp}}; }
  static std::vector<std::string> ids(const json& peers) {
    std::vector<std::string> out;
    for (const auto& p : peers) out.push_back(p["peerId"]);
    return out;
  }
  // A key file with a fresh seed; returns its path and the public key.
  static std::pair<std::string, std::string> key_file() {
    const auto path = std::filesystem::temp_directory_path() / ("relay-key-" + crypto::random_hex(6));
    const auto kp = crypto::load_or_create_key(path.string(), true);
    return {path.string(), kp.public_hex()};
  }
  const std::vector<std::string> fast{"--map-interval-ms", "100"};
};

TEST_F(RelayIntegration, HealthAnswersWithCorsHeader) {
  relay_process relay(fast);
  auto res = http_get(relay.port(), "/health");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[beast::http::field::access_control_allow_origin], "*");
  const auto body = json::parse(res.body());
  // The relay counts itself as a node, so a lone one reports 1.
  EXPECT_EQ(body["nodes"], 1);
  EXPECT_EQ(body["peers"], 0);
  // A browser's preflight request: it gets an empty 204 but must carry the CORS header as well.
  auto pre = http_get(relay.port(), "/health", beast::http::verb::options);
  EXPECT_EQ(pre.result_int(), 204);
  EXPECT_EQ(pre[beast::http::field::access_control_allow_origin], "*");
  EXPECT_EQ(http_get(relay.port(), "/nothing").result_int(), 404);

  identity a;
  ws_client c(relay.port());
  ASSERT_TRUE(c.login(a));
  EXPECT_EQ(json::parse(http_get(relay.port(), "/health").body())["peers"], 1);
}

TEST_F(RelayIntegration, LoginSendsListIceServersAndMap) {
  auto args = fast;
  args.insert(args.end(), {"--stun", "stun:stun.example:3478", "--turn", "turn:turn.example:3478", "--turn-secret",
                           "abc", "--geo", "48.1,11.6", "--public-url", "wss://relay.example"});
  relay_process relay(args);
  identity a;
  ws_client c(relay.port());
  ASSERT_TRUE(c.login(a));
  EXPECT_TRUE((*c.peer_list)["peers"].empty());
  const auto& servers = (*c.ice_servers)["servers"];
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0]["urls"], "stun:stun.example:3478");
  const std::string user = servers[1]["username"];
  EXPECT_EQ(user.substr(user.find(':') + 1), a.id());
  EXPECT_EQ(servers[1]["credential"], crypto::turn_credential("abc", user));
  // The map sent at login may be up to one map interval old; wait for the one that lists a.
  const auto map = c.wait_map([&](const json& f) { return f["topology"]["peers"].size() == 1; });
  ASSERT_TRUE(map);
  const json topo = (*map)["topology"];
  EXPECT_EQ(topo["servers"][0]["url"], "wss://relay.example");
  EXPECT_EQ(topo["servers"][0]["geo"]["lat"], 48.1);
  EXPECT_EQ(topo["servers"][0]["version"], TARNWICK_VERSION);
  EXPECT_EQ(topo["peers"][0]["peerId"], a.id());
  EXPECT_EQ(topo["peers"][0]["serverUrl"], "wss://relay.example");
  EXPECT_TRUE(topo["peers"][0].contains("geo"));
  // The log names the peer by its prefix only and never carries nonces or signatures.
  const std::string log = relay.log();
  EXPECT_NE(log.find(a.id().substr(0, 8) + "..."), std::string::npos);
  EXPECT_EQ(log.find(a.id()), std::string::npos);
}

TEST_F(RelayIntegration, WrongSignatureIsRefused) {
  relay_process relay(fast);
  identity a, mallory;
  ws_client c(relay.port());
  c.send(json{{"type", "register"}, {"peerId", a.id()}, {"displayName", "a"}, {"deviceId", "d"}});
  auto ch = c.recv_type("challenge");
  ASSERT_TRUE(ch);
  const std::string nonce = (*ch)["nonce"];
  c.send(json{{"type", "challenge-response"}, {"signature", mallory.sign_nonce(nonce)}});
  // Takes the very next frame, so nothing else may be sent between the challenge and the refusal.
  auto err = c.recv();
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["type"], "error");
  EXPECT_EQ((*err)["message"], "invalid signature");
  EXPECT_TRUE(c.wait_closed());
  EXPECT_EQ(relay.log().find(nonce), std::string::npos);
  EXPECT_EQ(json::parse(http_get(relay.port(), "/health").body())["peers"], 0);
}

TEST_F(RelayIntegration, InvalidPeerIdIsRefused) {
  relay_process relay(fast);
  // One id is too short, one has the right length but is no usable key, and one has the right
  // length but ends in characters that are not hex (62 + 2 = 64).
  for (const std::string& pid : {std::string("abc"), std::string(64, 'f'), identity().id().substr(0, 62) + "zz"}) {
    ws_client c(relay.port());
    c.send(json{{"type", "register"}, {"peerId", pid}, {"displayName", "a"}, {"deviceId", "d"}});
    auto err = c.recv();
    ASSERT_TRUE(err) << pid;
    EXPECT_EQ((*err)["type"], "error");
    // The message has to name the field at fault; its exact wording is left open.
    EXPECT_NE((*err)["message"].get<std::string>().find("peerId"), std::string::npos);
    EXPECT_TRUE(c.wait_closed());
  }
}

TEST_F(RelayIntegration, LoginTimesOut) {
  // Long enough for the registering client to have its challenge first on any machine.
  relay_process relay({"--login-timeout-ms", "2000"});
  ws_client silent(relay.port());
  ws_client half(relay.port());
  identity a;
  half.send(json{{"type", "register"}, {"peerId", a.id()}, {"displayName", "a"}, {"deviceId", "d"}});
  ASSERT_TRUE(half.recv_type("challenge"));
  for (ws_client* c : {&silent, &half}) {
    auto err = c->recv();
    ASSERT_TRUE(err);
    EXPECT_EQ((*err)["message"], "login timeout");
    EXPECT_TRUE(c->wait_closed());
  }
}

TEST_F(RelayIntegration, UnauthenticatedConnectionSeesNothingAndRoutesNothing) {
  relay_process relay(fast);
  identity a, b;
  ws_client ca(relay.port());
  ASSERT_TRUE(ca.login(a));
  ws_client cb(relay.port());
  cb.send(json{{"type", "register"}, {"peerId", b.id()}, {"displayName", "b"}, {"deviceId", "d"}});
  ASSERT_TRUE(cb.recv_type("challenge"));
  cb.send(json{{"type", "signal"}, {"targetPeerId", a.id()}, {"payload", offer()}});
  auto err = cb.recv();
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["message"], "not logged in");
  // A peer that logs in afterwards is the first that a hears of, and nothing of b comes
  // before it.
  identity later;
  ws_client cl(relay.port());
  ASSERT_TRUE(cl.login(later));
  bool heard = false;
  while (!heard) {
    auto f = ca.recv();
    ASSERT_TRUE(f) << "a never heard of the peer that logged in";
    ASSERT_NE((*f)["type"], "signal") << "b's signal was routed";
    if ((*f)["type"] != "peer-joined") continue;
    EXPECT_EQ((*f)["peer"]["peerId"], later.id()) << "a heard of b before b proved its key";
    heard = true;
  }
}

TEST_F(RelayIntegration, SignalsRouteBetweenPeersAndDevicesOfOneIdentity) {
  relay_process relay(fast);
  identity x, b;
  ws_client cb(relay.port());
  ASSERT_TRUE(cb.login(b));
  ws_client x1(relay.port());
  ASSERT_TRUE(x1.login(x, "dev-1"));
  EXPECT_EQ(ids((*x1.peer_list)["peers"]), std::vector<std::string>{b.id()});
  ASSERT_TRUE(cb.recv_type("peer-joined"));
  ws_client x2(relay.port());
  ASSERT_TRUE(x2.login(x, "dev-2"));
  EXPECT_EQ(ids((*x2.peer_list)["peers"]), (std::vector<std::string>{x.id(), b.id()}));
  auto j = x1.recv_type("peer-joined");
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["peer"]["peerId"], x.id());

  // b -> x reaches both devices.
  cb.send(json{{"type", "signal"}, {"targetPeerId", x.id()}, {"payload", offer("from-b")}});
  for (ws_client* c : {&x1, &x2}) {
    auto s = c->recv_type("signal");
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["fromPeerId"], b.id());
    EXPECT_EQ((*s)["payload"]["sdp"], "from-b");
  }
  // x1 -> x reaches x2 only.
  const json cand{{"type", "ice-candidate"},
                  {"candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host"},
                  {"sdpMid", nullptr},
                  {"sdpMLineIndex", 0}};
  x1.send(json{{"type", "signal"}, {"targetPeerId", x.id()}, {"payload", cand}});
  auto s2 = x2.recv_type("signal");
  ASSERT_TRUE(s2);
  EXPECT_EQ((*s2)["payload"], cand);
  // The next signal x1 gets is b's that follows, never its own.
  auto next_signal_to_x1 = [&](const std::string& marker) {
    cb.send(json{{"type", "signal"}, {"targetPeerId", x.id()}, {"payload", offer(marker)}});
    auto s = x1.recv_type("signal");
    return s ? (*s)["payload"] : json();
  };
  EXPECT_EQ(next_signal_to_x1("after-own"), offer("after-own")) << "never back to the sending connection";
  ASSERT_TRUE(x2.recv_type("signal"));
  // x -> b.
  x2.send(json{{"type", "signal"}, {"targetPeerId", b.id()}, {"payload", json{{"type", "answer"}, {"sdp", "ok"}}}});
  auto sb = cb.recv_type("signal");
  ASSERT_TRUE(sb);
  EXPECT_EQ((*sb)["fromPeerId"], x.id());
  // An invalid payload is refused with an error frame and not forwarded.
  cb.send(json{{"type", "signal"}, {"targetPeerId", x.id()}, {"payload", json{{"type", "offer"}}}});
  auto e = cb.recv_type("error");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["message"], "invalid signal");
  EXPECT_EQ(next_signal_to_x1("after-invalid"), offer("after-invalid")) << "the invalid signal was forwarded";
}

TEST_F(RelayIntegration, PeerJoinedAndPeerLeft) {
  relay_process relay(fast);
  identity a, b, x;
  ws_client ca(relay.port());
  ASSERT_TRUE(ca.login(a, "d", "Ann"));
  {
    ws_client cb(relay.port());
    ASSERT_TRUE(cb.login(b, "d", "Bob"));
    EXPECT_EQ(ids((*cb.peer_list)["peers"]), std::vector<std::string>{a.id()});
    auto j = ca.recv_type("peer-joined");
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["peer"]["peerId"], b.id());
    EXPECT_EQ((*j)["peer"]["displayName"], "Bob");
    EXPECT_EQ((*j)["peer"]["fingerprint"], b.id().substr(58));
  }
  auto l = ca.recv_type("peer-left");
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)["peerId"], b.id());

  // Two devices: peer-left only when the last one goes.
  auto x1 = std::make_unique<ws_client>(relay.port());
  ASSERT_TRUE(x1->login(x, "dev-1"));
  ASSERT_TRUE(ca.recv_type("peer-joined"));
  auto x2 = std::make_unique<ws_client>(relay.port());
  ASSERT_TRUE(x2->login(x, "dev-2"));
  ASSERT_TRUE(x1->recv_type("peer-joined"));
  x2.reset();
  auto l1 = x1->recv_type("peer-left");
  ASSERT_TRUE(l1);
  EXPECT_EQ((*l1)["peerId"], x.id());
  // a hears of a newcomer, and of no peer-left before it: x is still there.
  identity marker;
  ws_client cm(relay.port());
  ASSERT_TRUE(cm.login(marker));
  for (bool heard = false; !heard;) {
    auto f = ca.recv();
    ASSERT_TRUE(f) << "a never heard of the newcomer";
    ASSERT_NE((*f)["type"], "peer-left") << "x1 still connected";
    heard = (*f)["type"] == "peer-joined" && (*f)["peer"]["peerId"] == marker.id();
  }
  x1.reset();
  auto la = ca.recv_type("peer-left");
  ASSERT_TRUE(la);
  EXPECT_EQ((*la)["peerId"], x.id());
}

TEST_F(RelayIntegration, HeartbeatPingsAndDropsSilentClients) {
  // Long enough that a pong delayed by a loaded machine is still in time.
  relay_process relay({"--ping-interval-ms", "500", "--pong-timeout-ms", "1000", "--map-interval-ms", "100"});
  identity a, b;
  ws_client alive(relay.port());
  ASSERT_TRUE(alive.login(a));
  ws_client silent(relay.port());
  silent.auto_pong(false);
  // Logged in by hand: the first ping may arrive before the peer list (sent with the next
  // presence flush), and login() would skip it.
  silent.send(json{{"type", "register"}, {"peerId", b.id()}, {"displayName", "silent"}, {"deviceId", "d"}});
  auto ch = silent.recv_type("challenge");
  ASSERT_TRUE(ch);
  silent.send(json{{"type", "challenge-response"}, {"signature", b.sign_nonce((*ch)["nonce"])}});
  ASSERT_TRUE(silent.recv_type("ping"));
  auto err = silent.recv_type("error");
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["message"], "heartbeat timeout");
  EXPECT_TRUE(silent.wait_closed());
  auto l = alive.recv_type("peer-left");
  ASSERT_TRUE(l);
  EXPECT_EQ((*l)["peerId"], b.id());
  // Connected longer than the silent one that was dropped, the one that answers pings is
  // still served.
  alive.send(json{{"type", "teleport"}});
  auto still = alive.recv_type("error");
  ASSERT_TRUE(still) << "a client that answers pings stays";
  EXPECT_EQ((*still)["message"], "unknown frame type");
}

TEST_F(RelayIntegration, BadInputAndLimits) {
  relay_process relay({"--max-frame-bytes", "4096", "--max-connections", "3", "--frame-burst", "5", "--frame-rate", "1",
                       "--map-interval-ms", "100"});
  identity a, b;
  ws_client ca(relay.port());
  ASSERT_TRUE(ca.login(a));
  ws_client cb(relay.port());
  ASSERT_TRUE(cb.login(b));
  ASSERT_TRUE(ca.recv_type("peer-joined"));

  // Error frames are limited to one a second, counted from the time the relay read the
  // frame that caused the last one: before it sent that error, so before the error arrived
  // here. A frame sent a second after that arrival is read past the limit on any machine
  // (both processes read the same monotonic clock).
  cb.send_text("{not json");
  auto e1 = cb.recv_type("error");
  ASSERT_TRUE(e1);
  std::this_thread::sleep_for(1s);
  cb.send(json{{"type", "teleport"}});
  auto e2 = cb.recv_type("error");
  ASSERT_TRUE(e2);
  EXPECT_EQ((*e2)["message"], "unknown frame type");
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < 10; ++i) cb.send(json{{"type", "geo-update"}, {"geo", {{"lat", 1}, {"lng", 2}}}});
  auto e3 = cb.recv_type("error");
  ASSERT_TRUE(e3);
  EXPECT_EQ((*e3)["message"], "rate limited");

  // The connection cap: a, b and one more.
  ws_client third(relay.port());
  EXPECT_THROW(ws_client fourth(relay.port()), std::exception);

  // A frame over the size cap ends that connection only.
  cb.send(json{{"type", "signal"}, {"targetPeerId", a.id()}, {"payload", offer(std::string(8000, 'x'))}});
  EXPECT_TRUE(cb.wait_closed());
  ASSERT_TRUE(ca.recv_type("peer-left"));
  ca.send(json{{"type", "geo-update"}, {"geo", {{"lat", 10}, {"lng", 20}}}});
  auto map = ca.wait_map([&](const json& f) {
    const auto& peers = f["topology"]["peers"];
    return peers.size() == 1 && peers[0]["peerId"] == a.id() && peers[0]["geo"].is_object() &&
           peers[0]["geo"]["lat"] == 10;
  });
  ASSERT_TRUE(map) << "the other peer is unaffected and its location reaches the map";
}

TEST_F(RelayIntegration, ListsAndMapsHoldAtMost5000Entries) {
  fake_partner partner;
  auto args = fast;
  args.insert(args.end(), {"--partner", partner.key.id()});
  relay_process relay(args);
  json peers = json::array();
  for (int i = 0; i < 5100; ++i)
    peers.push_back(json{{"peerId", identity().id()}, {"displayName", "p"}, {"geo", nullptr}});
  partner.connect(relay, peers);
  ASSERT_TRUE(eventually([&] { return json::parse(http_get(relay.port(), "/health").body())["peers"] == 5100; }));
  EXPECT_EQ(json::parse(http_get(relay.port(), "/health").body())["nodes"], 2);
  identity a;
  ws_client c(relay.port());
  ASSERT_TRUE(c.login(a));
  EXPECT_EQ((*c.peer_list)["peers"].size(), 5000u);
  auto map = c.wait_map([](const json& f) { return f["topology"]["peers"].size() == 5000u; });
  ASSERT_TRUE(map);
  EXPECT_EQ((*map)["topology"]["peers"].size(), 5000u);
  EXPECT_LE((*map)["topology"]["servers"].size(), 5000u);

  // An unknown relay key is refused.
  identity stranger;
  ws_client bad(relay.port(), "/federation");
  bad.send(json{
      {"type", "relay-hello"}, {"publicKey", stranger.id()}, {"url", "ws://x:1"}, {"nonce", crypto::random_hex(32)}});
  auto err = bad.recv();
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["type"], "error");
  EXPECT_TRUE(bad.wait_closed());
}

// Idle sockets from one address cannot take every slot: past its share the relay closes
// new ones at once, and a slot comes back when one of them goes.
TEST_F(RelayIntegration, OneAddressHoldsAtMostItsShareOfConnections) {
  auto args = fast;
  // The idle sockets are not dropped for not logging in while the test runs.
  args.insert(args.end(), {"--max-connections-per-address", "3", "--login-timeout-ms", "600000"});
  relay_process relay(args);
  std::vector<std::unique_ptr<ws_client>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<ws_client>(relay.port()));
  EXPECT_ANY_THROW(ws_client extra(relay.port()));
  EXPECT_ANY_THROW(http_get(relay.port(), "/health"));
  idle.pop_back();
  EXPECT_TRUE(eventually([&] {
    try {
      return http_get(relay.port(), "/health").result_int() == 200;
    } catch (const std::exception&) {
      return false;  // the relay has not seen the socket go yet
    }
  }));
}

// Before a partner proved its key, a federation socket reads no larger frame than a client's:
// a stranger cannot make the relay buffer partner-sized frames.
TEST_F(RelayIntegration, FederationSocketKeepsTheClientFrameCapUntilAuthenticated) {
  identity partner;
  auto args = fast;
  args.insert(args.end(), {"--partner", partner.id(), "--max-frame-bytes", "65536"});
  relay_process relay(args);
  // One padding far below the 65536-byte cap and one above it, at 102400 bytes. The small one
  // shows that the hello itself is readable, so the missing answer to the large one comes from its
  // size.
  for (const std::size_t pad : {std::size_t{1000}, std::size_t{100 * 1024}}) {
    ws_client c(relay.port(), "/federation");
    c.send(json{{"type", "relay-hello"},
                {"publicKey", identity().id()},
                {"url", "ws://x:1"},
                {"nonce", crypto::random_hex(32)},
                {"pad", std::string(pad, 'x')}});
    auto reply = c.recv();
    if (pad < 65536) {
      ASSERT_TRUE(reply) << pad;
      // The key is not the configured partner's, so a hello that was read gets this refusal and
      // the connection closes.
      EXPECT_EQ((*reply)["message"], "unknown relay key");
    } else {
      EXPECT_FALSE(reply) << "an over-cap frame was read and answered: " << reply->dump().substr(0, 80);
    }
    EXPECT_TRUE(c.wait_closed()) << pad;
  }
}

TEST_F(RelayIntegration, TwoFederatedRelaysExchangeSignalsAndShareTheMap) {
  auto [key_a, pub_a] = key_file();
  auto [key_b, pub_b] = key_file();
  std::vector<std::string> args_b = fast;
  args_b.insert(args_b.end(), {"--key-file", key_b, "--partner", pub_a, "--geo", "1,2"});
  relay_process relay_b(args_b);
  ASSERT_EQ(relay_b.key(), pub_b);
  std::vector<std::string> args_a = fast;
  args_a.insert(args_a.end(), {"--key-file", key_a, "--partner", pub_b + "@" + relay_b.url(), "--geo", "3,4"});
  auto relay_a = std::make_unique<relay_process>(args_a);

  ASSERT_TRUE(eventually([&] { return json::parse(http_get(relay_b.port(), "/health").body())["nodes"] == 2; }));
  ASSERT_EQ(json::parse(http_get(relay_a->port(), "/health").body())["nodes"], 2);

  identity pa, pb;
  ws_client ca(relay_a->port());
  ASSERT_TRUE(ca.login(pa, "d", "on-a"));
  ws_client cb(relay_b.port());
  ASSERT_TRUE(cb.login(pb, "d", "on-b"));
  // b's list names a (from the partner); a hears of b.
  const auto listed = ids((*cb.peer_list)["peers"]);
  if (listed.empty()) {
    auto j = cb.recv_type("peer-joined");
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["peer"]["peerId"], pa.id());
  } else {
    EXPECT_EQ(listed, std::vector<std::string>{pa.id()});
  }
  auto ja = ca.recv_type("peer-joined");
  ASSERT_TRUE(ja);
  EXPECT_EQ((*ja)["peer"]["peerId"], pb.id());
  EXPECT_EQ((*ja)["peer"]["displayName"], "on-b");

  ca.send(json{{"type", "signal"}, {"targetPeerId", pb.id()}, {"payload", offer("a-to-b")}});
  auto sb = cb.recv_type("signal");
  ASSERT_TRUE(sb);
  EXPECT_EQ((*sb)["fromPeerId"], pa.id());
  EXPECT_EQ((*sb)["payload"]["sdp"], "a-to-b");
  cb.send(
      json{{"type", "signal"}, {"targetPeerId", pa.id()}, {"payload", json{{"type", "answer"}, {"sdp", "b-to-a"}}}});
  auto sa = ca.recv_type("signal");
  ASSERT_TRUE(sa);
  EXPECT_EQ((*sa)["fromPeerId"], pb.id());
  EXPECT_EQ((*sa)["payload"]["sdp"], "b-to-a");

  // Both maps list both servers and both peers with their serverUrl.
  auto complete = [&](const json& f) {
    const auto& t = f["topology"];
    return t["servers"].size() == 2 && t["peers"].size() == 2;
  };
  for (ws_client* c : {&ca, &cb}) {
    auto map = c->wait_map(complete);
    ASSERT_TRUE(map);
    std::map<std::string, std::string> server_of;
    for (const auto& p : (*map)["topology"]["peers"]) server_of[p["peerId"]] = p["serverUrl"];
    EXPECT_EQ(server_of[pa.id()], relay_a->url());
    EXPECT_EQ(server_of[pb.id()], relay_b.url());
    std::map<std::string, json> servers;
    for (const auto& s : (*map)["topology"]["servers"]) servers[s["url"]] = s;
    EXPECT_EQ(servers[relay_a->url()]["peerCount"], 1);
    EXPECT_EQ(servers[relay_b.url()]["peerCount"], 1);
    EXPECT_EQ(servers[relay_a->url()]["geo"]["lat"], 3);
    EXPECT_EQ(servers[relay_b.url()]["geo"]["lat"], 1);
  }
  EXPECT_EQ(json::parse(http_get(relay_b.port(), "/health").body())["peers"], 2);

  // When relay a goes away, b's peer hears that a's peer left.
  relay_a.reset();
  auto left = cb.recv_type("peer-left");
  ASSERT_TRUE(left);
  EXPECT_EQ((*left)["peerId"], pa.id());
  std::filesystem::remove(key_a);
  std::filesystem::remove(key_b);
}

}  // namespace
