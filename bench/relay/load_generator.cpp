// Load generator for tarnwick-relay and the bare echo server (loopback only, bounded).
// Holds N WebSocket clients (for the relay: registered and logged in with their own
// Ed25519 keys), then measures
//   - memory per connection: the server's RSS growth over N clients (needs --server-pid),
//   - latency: open loop at --rate signals/s per client for --latency-seconds; p50/p99 of
//     the time from send to arrival (relay: at the target peer; echo: back at the sender),
//   - throughput: closed loop with --window messages in flight per client for
//     --throughput-seconds (relay: a ring, each arrival sends on to the next peer).
// Prints one line of key=value pairs.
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
  unsigned short port = 0;
  long server_pid = 0;
  std::size_t clients = 100;
  double rate = 5;
  double latency_seconds = 3;
  double throughput_seconds = 3;
  int window = 4;
  double max_seconds = 120;
};

long now_ns() {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count());
}

long rss_kb(long pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

enum class phase { setup, latency, throughput, drain };

struct bench;

struct client : std::enable_shared_from_this<client> {
  client(net::io_context& ioc, bench& b, std::size_t index) : ws(ioc), owner(b), idx(index) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buf;
  std::deque<std::string> out;
  bench& owner;
  std::size_t idx;
  relay::crypto::key_pair key = relay::crypto::key_pair::generate();
  std::string id = key.public_hex();
  bool ready = false;
  bool failed = false;

  void start(const tcp::endpoint& ep);
  void on_frame(std::string_view text);
  void send(std::string text) {
    out.push_back(std::move(text));
    if (out.size() == 1) do_write();
  }
  void do_write() {
    ws.text(true);
    ws.async_write(net::buffer(out.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->failed = true;
        return;
      }
      self->out.pop_front();
      if (!self->out.empty()) self->do_write();
    });
  }
  void do_read() {
    ws.async_read(buf, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->failed = true;
        return;
      }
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
  phase ph = phase::setup;
  std::vector<double> latencies_ms;
  long latency_window_start = 0;
  std::size_t received_signals = 0;
  std::size_t throughput_count = 0;
  clock_type::time_point last_other_frame = clock_type::now();

  std::string message_for(std::size_t from) {
    const std::size_t to = opt.relay_mode ? (from + 1) % clients.size() : from;
    return R"({"type":"signal","targetPeerId":")" + clients[to]->id + R"(","payload":{"type":"offer","sdp":")" +
           std::to_string(now_ns()) + "\"}}";
  }

  void on_signal(client& at, std::string_view text) {
    const auto pos = text.find("\"sdp\":\"");
    if (pos == std::string_view::npos) return;
    const long sent = std::strtol(text.data() + pos + 7, nullptr, 10);
    ++received_signals;
    if (ph == phase::latency) {
      if (sent >= latency_window_start) latencies_ms.push_back(static_cast<double>(now_ns() - sent) / 1e6);
    } else if (ph == phase::throughput) {
      ++throughput_count;
      at.send(message_for(at.idx));
    }
  }
};

void client::start(const tcp::endpoint& ep) {
  beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(30));
  beast::get_lowest_layer(ws).async_connect(ep, [self = shared_from_this()](beast::error_code ec) {
    if (ec) {
      self->failed = true;
      ++self->owner.failed;
      return;
    }
    beast::error_code ignored;
    beast::get_lowest_layer(self->ws).socket().set_option(tcp::no_delay(true), ignored);
    self->ws.async_handshake("127.0.0.1", "/", [self](beast::error_code hec) {
      if (hec) {
        self->failed = true;
        ++self->owner.failed;
        return;
      }
      beast::get_lowest_layer(self->ws).expires_never();
      self->ws.read_message_max(64 * 1024 * 1024);
      self->do_read();
      if (self->owner.opt.relay_mode) {
        self->send(json{{"type", "register"},
                        {"peerId", self->id},
                        {"displayName", "bench"},
                        {"deviceId", "bench-" + std::to_string(self->idx)}}
                       .dump());
      } else {
        self->ready = true;
        ++self->owner.ready;
      }
    });
  });
}

void client::on_frame(std::string_view text) {
  if (text.rfind(R"({"type":"signal")", 0) == 0) return owner.on_signal(*this, text);
  owner.last_other_frame = clock_type::now();
  if (!owner.opt.relay_mode) return;
  if (text.rfind(R"({"type":"ping")", 0) == 0) return send(R"({"type":"pong"})");
  if (text.rfind(R"({"type":"challenge")", 0) == 0) {
    const json j = json::parse(text);
    send(json{{"type", "challenge-response"},
              {"signature",
               key.sign_hex(relay::protocol::login_message(*relay::crypto::from_hex(j["nonce"].get<std::string>())))}}
             .dump());
    return;
  }
  if (!ready && text.rfind(R"({"type":"peer-list")", 0) == 0) {
    ready = true;
    ++owner.ready;
  }
  if (text.rfind(R"({"type":"error")", 0) == 0) std::cerr << "relay error: " << text << "\n";
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

bool parse(int argc, char** argv, options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const std::string v = argv[i + 1];
    if (k == "--mode")
      o.relay_mode = v == "relay";
    else if (k == "--port")
      o.port = static_cast<unsigned short>(std::stoi(v));
    else if (k == "--server-pid")
      o.server_pid = std::stol(v);
    else if (k == "--clients")
      o.clients = std::stoul(v);
    else if (k == "--rate")
      o.rate = std::stod(v);
    else if (k == "--latency-seconds")
      o.latency_seconds = std::stod(v);
    else if (k == "--throughput-seconds")
      o.throughput_seconds = std::stod(v);
    else if (k == "--window")
      o.window = std::stoi(v);
    else if (k == "--max-seconds")
      o.max_seconds = std::stod(v);
    else
      return false;
  }
  return o.port != 0 && o.clients >= 2 && o.clients <= 20000 && o.rate > 0 && o.latency_seconds <= 60 &&
         o.throughput_seconds <= 60 && o.window >= 1 && o.window <= 64;
}

}  // namespace

int main(int argc, char** argv) {
  bench b;
  if (!parse(argc, argv, b.opt)) {
    std::cerr << "usage: relay_bench --mode relay|echo --port N [--server-pid PID] [--clients N] [--rate R] "
                 "[--latency-seconds S] [--throughput-seconds S] [--window W] [--max-seconds S]\n";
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
  const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), o.port);  // loopback only
  const long rss_before = rss_kb(o.server_pid);

  // Connect and log in, at most 100 handshakes in flight.
  const auto t0 = clock_type::now();
  for (std::size_t i = 0; i < o.clients; ++i) b.clients.push_back(std::make_shared<client>(b.ioc, b, i));
  std::size_t started = 0;
  while (b.ready + b.failed < o.clients && clock_type::now() < deadline) {
    while (started < o.clients && started < b.ready + b.failed + 100) b.clients[started++]->start(ep);
    b.ioc.run_for(std::chrono::milliseconds(5));
  }
  const double setup_s = std::chrono::duration<double>(clock_type::now() - t0).count();
  if (b.ready < o.clients) {
    std::printf("mode=%s clients=%zu error=only_%zu_ready\n", o.relay_mode ? "relay" : "echo", o.clients, b.ready);
    return 1;
  }
  // Let the join traffic (peer-joined, network maps) settle: quiet for longer than the relay's
  // stretched map interval, so that the last map broadcast is read before measuring.
  const auto quiet = std::chrono::milliseconds(500 + std::min<long>(5000, static_cast<long>(o.clients)));
  while (clock_type::now() - b.last_other_frame < quiet && clock_type::now() < deadline)
    b.ioc.run_for(std::chrono::milliseconds(20));
  const long rss_after = rss_kb(o.server_pid);

  // Latency: open loop.
  b.ph = phase::latency;
  b.latency_window_start = now_ns();
  const double total_rate = o.rate * static_cast<double>(o.clients);
  std::size_t sent = 0, rr = 0;
  const auto lat_start = clock_type::now();
  const auto lat_end =
      lat_start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(o.latency_seconds));
  while (clock_type::now() < lat_end && clock_type::now() < deadline) {
    const double elapsed = std::chrono::duration<double>(clock_type::now() - lat_start).count();
    const auto due = static_cast<std::size_t>(elapsed * total_rate);
    for (; sent < due; ++sent) {
      auto& c = *b.clients[rr];
      rr = (rr + 1) % o.clients;
      c.send(b.message_for(c.idx));
    }
    b.ioc.run_for(std::chrono::microseconds(500));
  }
  const auto drain_end = clock_type::now() + std::chrono::seconds(2);
  while (b.latencies_ms.size() < sent && clock_type::now() < drain_end) b.ioc.run_for(std::chrono::milliseconds(5));
  const std::size_t lat_received = b.latencies_ms.size();
  const double p50 = percentile(b.latencies_ms, 0.50);
  const double p99 = percentile(b.latencies_ms, 0.99);

  // Throughput: closed loop.
  b.ph = phase::throughput;
  for (auto& c : b.clients)
    for (int w = 0; w < o.window; ++w) c->send(b.message_for(c->idx));
  const auto warm_end = clock_type::now() + std::chrono::milliseconds(500);
  while (clock_type::now() < warm_end) b.ioc.run_for(std::chrono::milliseconds(5));
  b.throughput_count = 0;
  const auto tp_start = clock_type::now();
  const auto tp_end =
      tp_start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(o.throughput_seconds));
  while (clock_type::now() < tp_end && clock_type::now() < deadline) b.ioc.run_for(std::chrono::milliseconds(5));
  const double tp_s = std::chrono::duration<double>(clock_type::now() - tp_start).count();
  const double throughput = static_cast<double>(b.throughput_count) / tp_s;
  b.ph = phase::drain;

  std::size_t failed_clients = 0;
  for (auto& c : b.clients) failed_clients += c->failed ? 1 : 0;
  std::printf(
      "mode=%s clients=%zu setup_s=%.2f rss_kb_per_conn=%.1f latency_sent=%zu latency_received=%zu p50_ms=%.3f "
      "p99_ms=%.3f throughput_msg_s=%.0f failed=%zu\n",
      o.relay_mode ? "relay" : "echo", o.clients, setup_s,
      o.server_pid > 0 ? static_cast<double>(std::max(0L, rss_after - rss_before)) / static_cast<double>(o.clients)
                       : 0.0,
      sent, lat_received, p50, p99, throughput, failed_clients);
  std::fflush(stdout);
  for (auto& c : b.clients) {
    beast::error_code ec;
    beast::get_lowest_layer(c->ws).socket().close(ec);
  }
  b.ioc.run_for(std::chrono::milliseconds(100));
  return 0;
}
