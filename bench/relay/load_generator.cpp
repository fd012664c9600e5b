// Load generator for tarnwick-relay and the bare echo server (loopback only, bounded).
// Holds N WebSocket clients (for the relay: registered and logged in with their own
// Ed25519 keys, spread over one or more relays), then measures
//   - login: every client connects at once (--all-at-once) or 100 at a time; the time from
//     the start to each client's "peer-list", and how many took longer than the login timeout,
//   - settling: every client is shown everyone it should be (converged=1) before anything
//     else is measured,
//   - memory per connection: the servers' RSS growth over N clients (needs --server-pids),
//   - frames per client per second at rest: nobody joins, leaves or moves (pings not counted),
//   - latency: open loop at --rate signals/s per client, each to a random other client (on
//     another relay when there are several); p50/p99 of the time from send to arrival
//     (echo: back at the sender),
//   - throughput: closed loop with --window messages in flight per client for
//     --throughput-seconds (relay: a ring, each arrival sends on to the next peer),
//   - with --restart: the first relay is stopped (SIGTERM) and the caller starts it again on
//     the same port; every client reconnects as the desktop client does (1 s doubling, up to
//     0.5 s of jitter); the time until all are logged in again, and how many were not within 30 s,
//   - with --drop-last: the last relay of several is stopped and started again the same way;
//     the frames the clients of the other relays got meanwhile, and the time until their
//     peer counts are back where they were.
// Prints one line of key=value pairs.
#include <signal.h>
#include <sys/resource.h>

// Before Boost: 1.74's asio/awaitable.hpp uses std::exchange without including it.
#include <utility>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crypto.hpp"
#include "protocol.hpp"

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using clock_type = std::chrono::steady_clock;
using relay::json;

namespace {

struct options {
  bool relay_mode = true;
  std::vector<unsigned short> ports;
  std::vector<long> server_pids;
  std::size_t clients = 100;
  double rate = 5;
  double latency_seconds = 3;
  double throughput_seconds = 3;
  double rest_seconds = 0;
  int window = 4;
  double max_seconds = 120;
  double login_timeout_seconds = 10;
  bool batches = false;
  bool all_at_once = false;
  bool restart = false;
  bool drop_last = false;
};

long now_ns() {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count());
}

double seconds_since(clock_type::time_point t) { return std::chrono::duration<double>(clock_type::now() - t).count(); }

long rss_kb(long pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

enum class phase { setup, rest, latency, throughput, drain };

struct bench;

struct client : std::enable_shared_from_this<client> {
  client(net::io_context& io, bench& b, std::size_t index, std::size_t relay_index)
      : ioc(io), owner(b), idx(index), relay(relay_index) {}
  net::io_context& ioc;
  std::optional<websocket::stream<beast::tcp_stream>> ws;
  beast::flat_buffer buf;
  std::deque<std::string> out;
  bench& owner;
  std::size_t idx;
  std::size_t relay;
  relay::crypto::key_pair key = relay::crypto::key_pair::generate();
  std::string id = key.public_hex();
  unsigned generation = 0;  // callbacks of an older connection are ignored
  bool ready = false;
  bool connected = false;
  bool failed = false;
  int attempt = 0;
  clock_type::time_point ready_at{};
  long view = 0;  // peers this client is shown: peer-list, then joins and leaves
  std::size_t frames = 0;
  std::unique_ptr<net::steady_timer> retry;

  void start();
  void on_frame(std::string_view text);
  void on_lost(unsigned gen);
  void send(std::string text) {
    if (!connected) return;
    out.push_back(std::move(text));
    if (out.size() == 1) do_write();
  }
  void do_write() {
    ws->text(true);
    ws->async_write(net::buffer(out.front()),
                    [self = shared_from_this(), gen = generation](beast::error_code ec, std::size_t) {
                      if (gen != self->generation) return;
                      if (ec) return self->on_lost(gen);
                      self->out.pop_front();
                      if (!self->out.empty()) self->do_write();
                    });
  }
  void do_read() {
    ws->async_read(buf, [self = shared_from_this(), gen = generation](beast::error_code ec, std::size_t) {
      if (gen != self->generation) return;
      if (ec) return self->on_lost(gen);
      const auto d = self->buf.data();
      self->on_frame(std::string_view(static_cast<const char*>(d.data()), d.size()));
      self->buf.consume(self->buf.size());
      self->do_read();
    });
  }
};

struct bench {
  options opt;
  net::io_context ioc{1};
  std::vector<std::shared_ptr<client>> clients;
  std::size_t ready = 0;
  std::size_t failed = 0;
  bool reconnecting = false;  // clients whose connection is lost connect again
  phase ph = phase::setup;
  std::vector<double> latencies_ms;
  long latency_window_start = 0;
  std::size_t throughput_count = 0;
  clock_type::time_point last_other_frame = clock_type::now();
  std::mt19937_64 rng{42};

  tcp::endpoint endpoint_of(std::size_t relay_index) const {
    return {net::ip::make_address("127.0.0.1"), opt.ports[relay_index]};  // loopback only
  }

  // A random other client; on another relay when there are several.
  std::size_t random_target(std::size_t from) {
    const std::size_t n = clients.size();
    const std::size_t k = opt.ports.size();
    for (;;) {
      const std::size_t to = std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
      if (to != from && (k == 1 || to % k != from % k)) return to;
    }
  }

  std::string message_to(std::size_t to) {
    return R"({"type":"signal","targetPeerId":")" + clients[to]->id + R"(","payload":{"type":"offer","sdp":")" +
           std::to_string(now_ns()) + "\"}}";
  }
  std::string message_for(std::size_t from) { return message_to(opt.relay_mode ? (from + 1) % clients.size() : from); }

  void on_signal(client& at, std::string_view text) {
    const auto pos = text.find("\"sdp\":\"");
    if (pos == std::string_view::npos) return;
    const long sent = std::strtol(text.data() + pos + 7, nullptr, 10);
    if (ph == phase::latency) {
      if (sent >= latency_window_start) latencies_ms.push_back(static_cast<double>(now_ns() - sent) / 1e6);
    } else if (ph == phase::throughput) {
      ++throughput_count;
      at.send(message_for(at.idx));
    }
  }
};

void client::start() {
  ++generation;
  connected = false;
  out.clear();
  buf.consume(buf.size());
  ws.emplace(ioc);
  beast::get_lowest_layer(*ws).expires_after(std::chrono::seconds(30));
  beast::get_lowest_layer(*ws).async_connect(
      owner.endpoint_of(relay), [self = shared_from_this(), gen = generation](beast::error_code ec) {
        if (gen != self->generation) return;
        if (ec) return self->on_lost(gen);
        beast::error_code ignored;
        beast::get_lowest_layer(*self->ws).socket().set_option(tcp::no_delay(true), ignored);
        self->ws->async_handshake("127.0.0.1", "/", [self, gen](beast::error_code hec) {
          if (gen != self->generation) return;
          if (hec) return self->on_lost(gen);
          beast::get_lowest_layer(*self->ws).expires_never();
          self->ws->read_message_max(64 * 1024 * 1024);
          self->connected = true;
          self->do_read();
          if (self->owner.opt.relay_mode) {
            json reg{{"type", "register"},
                     {"peerId", self->id},
                     {"displayName", "bench"},
                     {"deviceId", "bench-" + std::to_string(self->idx)}};
            if (self->owner.opt.batches) reg["batches"] = true;
            self->send(reg.dump());
          } else {
            self->ready = true;
            self->ready_at = clock_type::now();
            ++self->owner.ready;
          }
        });
      });
}

// The connection failed or was lost: during set-up the client counts as failed; once the
// bench reconnects, it waits as the desktop client does and tries again.
void client::on_lost(unsigned gen) {
  if (gen != generation) return;
  ++generation;
  connected = false;
  if (ws) {
    beast::error_code ec;
    beast::get_lowest_layer(*ws).socket().close(ec);
  }
  if (ready) {
    ready = false;
    --owner.ready;
  }
  if (!owner.reconnecting) {
    if (!failed) {
      failed = true;
      ++owner.failed;
    }
    return;
  }
  ++attempt;
  const long base = std::min(30000L, 1000L << std::min(attempt - 1, 5));
  const long jitter = std::uniform_int_distribution<long>(0, 499)(owner.rng);
  if (!retry) retry = std::make_unique<net::steady_timer>(ioc);
  retry->expires_after(std::chrono::milliseconds(base + jitter));
  retry->async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->start();
  });
}

void client::on_frame(std::string_view text) {
  if (text.rfind(R"({"type":"signal")", 0) == 0) return owner.on_signal(*this, text);
  if (text.rfind(R"({"type":"ping")", 0) == 0) return send(R"({"type":"pong"})");
  ++frames;
  owner.last_other_frame = clock_type::now();
  if (!owner.opt.relay_mode) return;
  if (text.rfind(R"({"type":"challenge")", 0) == 0) {
    const json j = json::parse(text);
    send(json{{"type", "challenge-response"},
              {"signature",
               key.sign_hex(relay::protocol::login_message(*relay::crypto::from_hex(j["nonce"].get<std::string>())))}}
             .dump());
    return;
  }
  if (text.rfind(R"({"type":"peer-list")", 0) == 0) {
    view = static_cast<long>(count_of(text, "\"peerId\""));
    if (!ready) {
      ready = true;
      ready_at = clock_type::now();
      attempt = 0;
      ++owner.ready;
    }
  } else if (text.rfind(R"({"type":"peer-joined")", 0) == 0) {
    ++view;
  } else if (text.rfind(R"({"type":"peer-left")", 0) == 0) {
    --view;
  } else if (text.rfind(R"({"type":"peer-delta")", 0) == 0) {
    // {"type":"peer-delta","left":[ids],"joined":[summaries]}
    const auto joined = text.find("\"joined\"");
    const auto left = text.substr(0, joined);
    view -= static_cast<long>(count_of(left, "\"") - count_of(R"({"type":"peer-delta","left":[)", "\"")) / 2;
    if (joined != std::string_view::npos) view += static_cast<long>(count_of(text.substr(joined), "\"peerId\""));
  } else if (text.rfind(R"({"type":"error")", 0) == 0) {
    std::cerr << "relay error: " << text << "\n";
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

template <class T>
std::vector<T> list_of(const std::string& text) {
  std::vector<T> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(static_cast<T>(std::stol(item)));
  return out;
}

bool parse(int argc, char** argv, options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "--mode")
      o.relay_mode = v == "relay";
    else if (k == "--port" || k == "--ports")
      o.ports = list_of<unsigned short>(v);
    else if (k == "--server-pid" || k == "--server-pids")
      o.server_pids = list_of<long>(v);
    else if (k == "--clients")
      o.clients = std::stoul(v);
    else if (k == "--rate")
      o.rate = std::stod(v);
    else if (k == "--latency-seconds")
      o.latency_seconds = std::stod(v);
    else if (k == "--throughput-seconds")
      o.throughput_seconds = std::stod(v);
    else if (k == "--rest-seconds")
      o.rest_seconds = std::stod(v);
    else if (k == "--window")
      o.window = std::stoi(v);
    else if (k == "--max-seconds")
      o.max_seconds = std::stod(v);
    else if (k == "--login-timeout-seconds")
      o.login_timeout_seconds = std::stod(v);
    else if (k == "--batches")
      o.batches = v == "1";
    else if (k == "--all-at-once")
      o.all_at_once = v == "1";
    else if (k == "--restart")
      o.restart = v == "1";
    else if (k == "--drop-last")
      o.drop_last = v == "1";
    else
      return false;
  }
  return !o.ports.empty() && o.clients >= 2 && o.clients <= 20000 && o.rate > 0 && o.latency_seconds <= 60 &&
         o.throughput_seconds <= 60 && o.rest_seconds <= 60 && o.window >= 1 && o.window <= 64 &&
         (!o.drop_last || (o.ports.size() >= 2 && o.server_pids.size() == o.ports.size())) &&
         (!o.restart || !o.server_pids.empty());
}

long total_rss(const options& o) {
  long kb = 0;
  for (long pid : o.server_pids) kb += rss_kb(pid);
  return kb;
}

}  // namespace

int main(int argc, char** argv) {
  bench b;
  if (!parse(argc, argv, b.opt)) {
    std::cerr << "usage: relay_bench --mode relay|echo --ports P[,P...] [--server-pids PID[,PID...]] [--clients N] "
                 "[--rate R] [--latency-seconds S] [--throughput-seconds S] [--rest-seconds S] [--window W] "
                 "[--max-seconds S] [--login-timeout-seconds S] [--batches 0|1] [--all-at-once 0|1] "
                 "[--restart 0|1] [--drop-last 0|1]\n";
    return 2;
  }
  relay::crypto::init();
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }
  const auto& o = b.opt;
  const auto deadline = clock_type::now() +
                        std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(o.max_seconds));
  for (std::size_t i = 0; i < o.clients; ++i)
    b.clients.push_back(std::make_shared<client>(b.ioc, b, i, i % o.ports.size()));
  const long rss_before = total_rss(o);
  const char* mode = o.relay_mode ? "relay" : "echo";

  // Connect and log in: all at once, or at most 100 handshakes in flight.
  const auto t0 = clock_type::now();
  std::size_t started = 0;
  while (b.ready + b.failed < o.clients && clock_type::now() < deadline) {
    const std::size_t in_flight = o.all_at_once ? o.clients : 100;
    while (started < o.clients && started < b.ready + b.failed + in_flight) b.clients[started++]->start();
    b.ioc.run_for(std::chrono::milliseconds(5));
  }
  const double setup_s = seconds_since(t0);
  std::vector<double> login_s;
  for (auto& c : b.clients)
    if (c->ready) login_s.push_back(std::chrono::duration<double>(c->ready_at - t0).count());
  const auto late = static_cast<std::size_t>(
      std::count_if(login_s.begin(), login_s.end(), [&](double s) { return s > o.login_timeout_seconds; }));
  if (b.ready < o.clients) {
    std::printf("mode=%s clients=%zu error=only_%zu_ready failed=%zu\n", mode, o.clients, b.ready, b.failed);
    return 1;
  }
  // Let the join traffic (peer lists, deltas, network maps) settle before measuring: every
  // client shown everyone it should be (all others, or the 5000 a list holds, one fewer for
  // a client that is itself among them), then a short quiet. A pause in the traffic alone
  // is no sign: a relay still busy sending lists may fall silent for a moment, and signals
  // measured then would wait behind what it still has to send.
  auto all_shown = [&] {
    if (!o.relay_mode || b.ready < 2) return true;
    const long want_view = static_cast<long>(std::min<std::size_t>(b.ready - 1, 5000)) - 1;
    for (auto& c : b.clients)
      if (c->ready && c->view < want_view) return false;
    return true;
  };
  while (!all_shown() && clock_type::now() < deadline) b.ioc.run_for(std::chrono::milliseconds(20));
  const bool converged = all_shown();
  const auto quiet = std::chrono::milliseconds(500);
  while (clock_type::now() - b.last_other_frame < quiet && clock_type::now() < deadline)
    b.ioc.run_for(std::chrono::milliseconds(20));
  const double settle_s = seconds_since(t0);
  const long rss_after = total_rss(o);
  long views = 0;
  for (auto& c : b.clients) views += c->view;

  // At rest: frames each client gets while nothing changes.
  double rest_frames = 0;
  if (o.rest_seconds > 0) {
    b.ph = phase::rest;
    for (auto& c : b.clients) c->frames = 0;
    const auto rest_start = clock_type::now();
    while (seconds_since(rest_start) < o.rest_seconds) b.ioc.run_for(std::chrono::milliseconds(20));
    std::size_t frames = 0;
    for (auto& c : b.clients) frames += c->frames;
    rest_frames = static_cast<double>(frames) / static_cast<double>(o.clients) / seconds_since(rest_start);
  }

  // Latency: open loop, random pairs.
  b.ph = phase::latency;
  b.latency_window_start = now_ns();
  const double total_rate = o.rate * static_cast<double>(o.clients);
  std::size_t sent = 0, rr = 0;
  const auto lat_start = clock_type::now();
  while (seconds_since(lat_start) < o.latency_seconds && clock_type::now() < deadline) {
    const auto due = static_cast<std::size_t>(seconds_since(lat_start) * total_rate);
    for (; sent < due; ++sent) {
      auto& c = *b.clients[rr];
      rr = (rr + 1) % o.clients;
      c.send(o.relay_mode ? b.message_to(b.random_target(c.idx)) : b.message_for(c.idx));
    }
    b.ioc.run_for(std::chrono::microseconds(500));
  }
  const auto drain_end = clock_type::now() + std::chrono::seconds(2);
  while (b.latencies_ms.size() < sent && clock_type::now() < drain_end) b.ioc.run_for(std::chrono::milliseconds(5));
  const std::size_t lat_received = b.latencies_ms.size();
  const double p50 = percentile(b.latencies_ms, 0.50);
  const double p99 = percentile(b.latencies_ms, 0.99);

  // Throughput: closed loop.
  double throughput = 0;
  if (o.throughput_seconds > 0) {
    b.ph = phase::throughput;
    for (auto& c : b.clients)
      for (int w = 0; w < o.window; ++w) c->send(b.message_for(c->idx));
    const auto warm_end = clock_type::now() + std::chrono::milliseconds(500);
    while (clock_type::now() < warm_end) b.ioc.run_for(std::chrono::milliseconds(5));
    b.throughput_count = 0;
    const auto tp_start = clock_type::now();
    while (seconds_since(tp_start) < o.throughput_seconds && clock_type::now() < deadline)
      b.ioc.run_for(std::chrono::milliseconds(5));
    throughput = static_cast<double>(b.throughput_count) / seconds_since(tp_start);
    // Let the ring run dry before anything else is measured.
    b.ph = phase::drain;
    const auto dry = clock_type::now() + std::chrono::seconds(1);
    while (clock_type::now() < dry) b.ioc.run_for(std::chrono::milliseconds(5));
  }
  b.ph = phase::drain;

  std::size_t failed_clients = 0;
  for (auto& c : b.clients) failed_clients += c->failed ? 1 : 0;
  std::printf(
      "mode=%s clients=%zu setup_s=%.2f settle_s=%.2f converged=%d login_p99_s=%.2f login_max_s=%.2f login_late=%zu "
      "rss_kb_per_conn=%.1f view_avg=%.0f rest_frames_per_client_s=%.3f latency_sent=%zu latency_received=%zu "
      "p50_ms=%.3f p99_ms=%.3f throughput_msg_s=%.0f failed=%zu",
      mode, o.clients, setup_s, settle_s, converged ? 1 : 0, percentile(login_s, 0.99), percentile(login_s, 1.0), late,
      o.server_pids.empty()
          ? 0.0
          : static_cast<double>(std::max(0L, rss_after - rss_before)) / static_cast<double>(o.clients),
      static_cast<double>(views) / static_cast<double>(o.clients), rest_frames, sent, lat_received, p50, p99,
      throughput, failed_clients);

  // A relay restart: every client reconnects on its own back-off.
  if (o.restart || o.drop_last) {
    b.reconnecting = true;
    const std::size_t victim = o.drop_last ? o.ports.size() - 1 : 0;
    std::vector<long> views_before(o.clients);
    for (auto& c : b.clients) {
      views_before[c->idx] = c->view;
      c->frames = 0;
    }
    std::printf(" %s_relay=%zu", o.drop_last ? "dropped" : "restarted", victim);
    std::fflush(stdout);
    const auto t_kill = clock_type::now();
    kill(static_cast<pid_t>(o.server_pids[victim]), SIGTERM);
    // Everyone whose relay went is back, and (for a dropped partner) every other client
    // is shown as many peers as before.
    auto settled = [&] {
      if (b.ready < o.clients) return false;
      if (!o.drop_last) return true;
      for (auto& c : b.clients)
        if (c->relay != victim && c->view != views_before[c->idx]) return false;
      return true;
    };
    std::size_t back_in_30 = 0;
    bool counted = false;
    while (seconds_since(t_kill) < 90 && clock_type::now() < deadline + std::chrono::seconds(90)) {
      b.ioc.run_for(std::chrono::milliseconds(20));
      if (!counted && seconds_since(t_kill) >= 30) {
        counted = true;
        back_in_30 = b.ready;
      }
      if (seconds_since(t_kill) > 1 && settled()) break;
    }
    const double took = seconds_since(t_kill);
    if (!counted) back_in_30 = b.ready;
    std::size_t others = 0, other_frames = 0;
    for (auto& c : b.clients)
      if (c->relay != victim) {
        ++others;
        other_frames += c->frames;
      }
    std::printf(" recovered=%d recover_s=%.2f lost_after_30s=%zu frames_per_other_client=%.2f", settled() ? 1 : 0, took,
                o.clients - back_in_30, others ? static_cast<double>(other_frames) / static_cast<double>(others) : 0.0);
  }
  std::printf("\n");
  std::fflush(stdout);
  for (auto& c : b.clients) {
    ++c->generation;
    if (c->retry) c->retry->cancel();
    if (c->ws) {
      beast::error_code ec;
      beast::get_lowest_layer(*c->ws).socket().close(ec);
    }
  }
  b.ioc.run_for(std::chrono::milliseconds(100));
  return 0;
}
