// Load generator for tarnwick-relay and the bare echo server (loopback only, bounded).
// Holds N WebSocket clients (for the relay: registered and logged in with their own
// Ed25519 keys, spread over one or more relays), then measures
//   - login: every client connects at once (--all-at-once) or 100 at a time; the time from
//     the start to each client's "peer-list", and how many took longer than the login timeout;
//     and where it went (p99 of each step): TCP connect, WebSocket upgrade, "register" to
//     "challenge", answer to "peer-list",
//   - settling: every client is shown everyone it should be (converged=1) before anything
//     else is measured,
//   - memory per connection: the servers' RSS growth over N clients (needs --server-pids),
//   - frames per client per second at rest: nobody joins, leaves or moves (pings not counted),
//   - latency: open loop at --rate signals/s per client, each to a random other client (on
//     another relay when there are several); p50/p99 of the time from send to arrival
//     (echo: back at the sender),
//   - throughput: closed loop with --window messages in flight per client for
//     --throughput-seconds (relay: a ring, each arrival sends on to the next peer),
//   - with --batches 1 (the default of run.sh) the clients ask for the network map as the
//     desktop client does (engine/transport/relay-client.ts): once the relay has sent a
//     "peer-delta" or "map-changed", after each such frame a "map-request", unless one is
//     pending, after max(2 s, 2 ms per peer on the last map) plus up to half that again at
//     random (--map-requests 0: never),
//   - with --restart: the first relay is stopped (SIGTERM) and the caller starts it again on
//     the same port; every client reconnects as the desktop client does (1 s doubling, up to
//     0.5 s of jitter); the time until all are logged in again, and how many were not within 30 s,
//   - with --drop-last: the last relay of several is stopped and started again the same way;
//     the frames the clients of the other relays got meanwhile, and the time until their
//     peer counts are back where they were.
// The clients are spread over --threads threads (2 by default), each with its own io_context,
// so that the generator is not what limits a run of thousands of clients taking in megabytes
// of peer lists. Prints one line of key=value pairs.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

// Before Boost: 1.74's asio/awaitable.hpp uses std::exchange without including it.
#include <utility>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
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
  bool map_requests = true;  // with batches: ask for the map as the desktop client does
  bool all_at_once = false;
  bool restart = false;
  bool drop_last = false;
  unsigned threads = 2;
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

// Occurrences of `what`, found by its first character: count entries by one that is rare in
// the text, such as the brace that opens each entry (entry_key). Counting the peers of every
// list by "peerId" with string_view::find, which stops at every quote, cost the generator a
// fifth of its CPU on the cores it shares with the relay.
std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  while (static_cast<std::size_t>(end - at) >= what.size()) {
    const void* hit = std::memchr(at, what.front(), static_cast<std::size_t>(end - at) - what.size() + 1);
    if (!hit) break;
    at = static_cast<const char*>(hit);
    if (std::memcmp(at, what.data(), what.size()) == 0) {
      ++n;
      at += what.size();
    } else {
      ++at;
    }
  }
  return n;
}
// How each PeerSummary (and each peer of a map) begins.
constexpr std::string_view entry_key = R"({"peerId")";

enum class phase { setup, rest, latency, throughput, drain };

struct bench;

// One thread and its io_context: a share of the clients lives on it, and everything a client
// does runs there. The main thread only reads the clients' counters and posts work to it.
struct shard {
  net::io_context ioc{1};
  std::mt19937_64 rng;
  std::mutex latency_mutex;
  std::vector<double> latencies_ms;
  explicit shard(unsigned seed) : rng(seed) {}
};

// The moments of one login, in ns since the start (0: not reached).
struct login_times {
  std::atomic<long> connected{0};   // TCP connection established
  std::atomic<long> upgraded{0};    // WebSocket handshake done, "register" sent
  std::atomic<long> challenged{0};  // "challenge" received, answer sent
  std::atomic<long> listed{0};      // "peer-list" received: logged in
};

struct client : std::enable_shared_from_this<client> {
  client(shard& s, bench& b, std::size_t index, std::size_t relay_index)
      : sh(s), ioc(s.ioc), owner(b), idx(index), relay(relay_index) {}
  shard& sh;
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
  std::atomic<bool> ready{false};
  bool connected = false;
  std::atomic<bool> failed{false};
  int attempt = 0;
  login_times at;
  std::atomic<long> view{0};  // peers this client is shown: peer-list, then joins and leaves
  std::atomic<std::size_t> frames{0};
  std::unique_ptr<net::steady_timer> retry;
  // The desktop client's map requests: the relay has sent "peer-delta" or "map-changed" on
  // this connection; a request is pending; the peers on the last map.
  bool relay_batches = false;
  std::unique_ptr<net::steady_timer> map_timer;
  bool map_pending = false;
  std::atomic<bool> map_asked{false};  // a "map-request" sent, no map since
  std::size_t map_peers = 0;
  std::atomic<std::size_t> maps{0};  // "network-map" frames received
  void schedule_map_request();

  void start();
  void on_frame(std::string_view text);
  void on_lost(unsigned gen, const char* step, beast::error_code ec);
  // From any thread: the frame is written by the client's own thread.
  void post_send(std::string text) {
    net::post(ioc, [self = shared_from_this(), t = std::move(text)]() mutable { self->send(std::move(t)); });
  }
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
                      if (ec) return self->on_lost(gen, "write", ec);
                      self->out.pop_front();
                      if (!self->out.empty()) self->do_write();
                    });
  }
  void do_read() {
    ws->async_read(buf, [self = shared_from_this(), gen = generation](beast::error_code ec, std::size_t) {
      if (gen != self->generation) return;
      if (ec) return self->on_lost(gen, "read", ec);
      const auto d = self->buf.data();
      self->on_frame(std::string_view(static_cast<const char*>(d.data()), d.size()));
      self->buf.consume(self->buf.size());
      self->do_read();
    });
  }
};

struct bench {
  options opt;
  std::vector<std::unique_ptr<shard>> shards;
  std::vector<std::shared_ptr<client>> clients;
  std::atomic<std::size_t> ready{0};
  std::atomic<std::size_t> failed{0};
  std::atomic<bool> reconnecting{false};  // clients whose connection is lost connect again
  std::atomic<phase> ph{phase::setup};
  std::atomic<long> latency_window_start{0};
  std::atomic<std::size_t> throughput_count{0};
  std::atomic<long> last_other_frame{0};
  std::atomic<int> failure_reports{0};
  long t0_ns = 0;           // the start of the logins
  std::mt19937_64 rng{42};  // the main thread's

  tcp::endpoint endpoint_of(std::size_t relay_index) const {
    return {net::ip::make_address("127.0.0.1"), opt.ports[relay_index]};  // loopback only
  }

  // A random other client; on another relay when there are several (main thread).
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

  void on_signal(client& c, std::string_view text) {
    const auto pos = text.find("\"sdp\":\"");
    if (pos == std::string_view::npos) return;
    const long sent = std::strtol(text.data() + pos + 7, nullptr, 10);
    const phase p = ph.load(std::memory_order_relaxed);
    if (p == phase::latency) {
      if (sent >= latency_window_start.load(std::memory_order_relaxed)) {
        std::lock_guard lock(c.sh.latency_mutex);
        c.sh.latencies_ms.push_back(static_cast<double>(now_ns() - sent) / 1e6);
      }
    } else if (p == phase::throughput) {
      throughput_count.fetch_add(1, std::memory_order_relaxed);
      c.send(message_for(c.idx));
    }
  }

  std::size_t latencies_received() {
    std::size_t n = 0;
    for (auto& s : shards) {
      std::lock_guard lock(s->latency_mutex);
      n += s->latencies_ms.size();
    }
    return n;
  }
  std::vector<double> latencies() {
    std::vector<double> all;
    for (auto& s : shards) {
      std::lock_guard lock(s->latency_mutex);
      all.insert(all.end(), s->latencies_ms.begin(), s->latencies_ms.end());
    }
    return all;
  }
};

long since_start(const bench& b) { return std::max(1L, now_ns() - b.t0_ns); }

void client::start() {
  ++generation;
  connected = false;
  relay_batches = false;
  map_pending = false;
  map_asked = false;
  if (map_timer) map_timer->cancel();
  out.clear();
  buf.consume(buf.size());
  ws.emplace(ioc);
  beast::get_lowest_layer(*ws).expires_after(std::chrono::seconds(30));
  beast::get_lowest_layer(*ws).async_connect(
      owner.endpoint_of(relay), [self = shared_from_this(), gen = generation](beast::error_code ec) {
        if (gen != self->generation) return;
        if (ec) return self->on_lost(gen, "connect", ec);
        self->at.connected = since_start(self->owner);
        beast::error_code ignored;
        beast::get_lowest_layer(*self->ws).socket().set_option(tcp::no_delay(true), ignored);
        self->ws->async_handshake("127.0.0.1", "/", [self, gen](beast::error_code hec) {
          if (gen != self->generation) return;
          if (hec) return self->on_lost(gen, "upgrade", hec);
          self->at.upgraded = since_start(self->owner);
          self->attempt = 0;  // as the desktop client: an open connection resets the back-off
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
            self->at.listed = since_start(self->owner);
            self->ready = true;
            ++self->owner.ready;
          }
        });
      });
}

// The connection failed or was lost: during set-up the client counts as failed; once the
// bench reconnects, it waits as the desktop client does and tries again.
void client::on_lost(unsigned gen, const char* step, beast::error_code why) {
  if (gen != generation) return;
  // The first few failures of a run are told, so that a failed run says why.
  if (!owner.reconnecting && owner.failure_reports.fetch_add(1) < 5)
    std::cerr << "client " << idx << " lost in " << step << ": " << why.message() << "\n";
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
  const long jitter = std::uniform_int_distribution<long>(0, 499)(sh.rng);
  if (!retry) retry = std::make_unique<net::steady_timer>(ioc);
  retry->expires_after(std::chrono::milliseconds(base + jitter));
  retry->async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->start();
  });
}

void client::schedule_map_request() {
  if (!owner.opt.batches || !owner.opt.map_requests || !relay_batches || map_pending) return;
  const long delay = std::max(2000L, 2L * static_cast<long>(map_peers));
  const long jitter = std::uniform_int_distribution<long>(0, std::max(0L, delay / 2 - 1))(sh.rng);
  if (!map_timer) map_timer = std::make_unique<net::steady_timer>(ioc);
  map_pending = true;
  map_timer->expires_after(std::chrono::milliseconds(delay + jitter));
  map_timer->async_wait([self = shared_from_this(), gen = generation](beast::error_code ec) {
    if (ec || gen != self->generation) return;
    self->map_pending = false;
    self->map_asked = true;
    self->send(R"({"type":"map-request"})");
  });
}

void client::on_frame(std::string_view text) {
  if (text.rfind(R"({"type":"signal")", 0) == 0) return owner.on_signal(*this, text);
  if (text.rfind(R"({"type":"ping")", 0) == 0) return send(R"({"type":"pong"})");
  frames.fetch_add(1, std::memory_order_relaxed);
  owner.last_other_frame.store(now_ns(), std::memory_order_relaxed);
  if (!owner.opt.relay_mode) return;
  if (text.rfind(R"({"type":"challenge")", 0) == 0) {
    const json j = json::parse(text);
    at.challenged = since_start(owner);
    send(json{{"type", "challenge-response"},
              {"signature",
               key.sign_hex(relay::protocol::login_message(*relay::crypto::from_hex(j["nonce"].get<std::string>())))}}
             .dump());
    return;
  }
  if (text.rfind(R"({"type":"peer-list")", 0) == 0) {
    view = static_cast<long>(count_of(text, entry_key));
    if (!ready) {
      at.listed = since_start(owner);
      ready = true;
      ++owner.ready;
    }
  } else if (text.rfind(R"({"type":"peer-joined")", 0) == 0) {
    view.fetch_add(1, std::memory_order_relaxed);
  } else if (text.rfind(R"({"type":"peer-left")", 0) == 0) {
    view.fetch_sub(1, std::memory_order_relaxed);
  } else if (text.rfind(R"({"type":"peer-delta")", 0) == 0) {
    // {"type":"peer-delta","left":[ids],"joined":[summaries]}
    const auto joined = text.find("\"joined\"");
    const auto left = text.substr(0, joined);
    long d = -static_cast<long>(count_of(left, "\"") - count_of(R"({"type":"peer-delta","left":[)", "\"")) / 2;
    if (joined != std::string_view::npos) d += static_cast<long>(count_of(text.substr(joined), entry_key));
    view.fetch_add(d, std::memory_order_relaxed);
    relay_batches = true;
    schedule_map_request();
  } else if (text.rfind(R"({"type":"map-changed")", 0) == 0) {
    relay_batches = true;
    schedule_map_request();
  } else if (text.rfind(R"({"type":"network-map")", 0) == 0) {
    const auto peers = text.find(R"("peers")");
    map_peers = peers == std::string_view::npos ? 0 : count_of(text.substr(peers), entry_key);
    maps.fetch_add(1, std::memory_order_relaxed);
    map_asked = false;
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
    else if (k == "--map-requests")
      o.map_requests = v == "1";
    else if (k == "--all-at-once")
      o.all_at_once = v == "1";
    else if (k == "--restart")
      o.restart = v == "1";
    else if (k == "--drop-last")
      o.drop_last = v == "1";
    else if (k == "--threads")
      o.threads = static_cast<unsigned>(std::stoul(v));
    else
      return false;
  }
  return !o.ports.empty() && o.clients >= 2 && o.clients <= 20000 && o.rate > 0 && o.latency_seconds <= 60 &&
         o.throughput_seconds <= 60 && o.rest_seconds <= 60 && o.window >= 1 && o.window <= 64 && o.threads >= 1 &&
         o.threads <= 16 && (!o.drop_last || (o.ports.size() >= 2 && o.server_pids.size() == o.ports.size())) &&
         (!o.restart || !o.server_pids.empty());
}

long total_rss(const options& o) {
  long kb = 0;
  for (long pid : o.server_pids) kb += rss_kb(pid);
  return kb;
}

// CPU seconds (user + system) the servers have used, from /proc/PID/stat.
double servers_cpu_s(const options& o) {
  double ticks = 0;
  for (long pid : o.server_pids) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name (which may hold spaces): state is the 3rd, utime the 14th.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    for (int i = 3; i <= 15 && fields >> f; ++i)
      if (i == 14 || i == 15) ticks += std::stod(f);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds this process has used.
double own_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  bench b;
  if (!parse(argc, argv, b.opt)) {
    std::cerr << "usage: relay_bench --mode relay|echo --ports P[,P...] [--server-pids PID[,PID...]] [--clients N] "
                 "[--rate R] [--latency-seconds S] [--throughput-seconds S] [--rest-seconds S] [--window W] "
                 "[--max-seconds S] [--login-timeout-seconds S] [--batches 0|1] [--map-requests 0|1] "
                 "[--all-at-once 0|1] "
                 "[--restart 0|1] [--drop-last 0|1] [--threads T]\n";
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
  for (unsigned t = 0; t < o.threads; ++t) b.shards.push_back(std::make_unique<shard>(42 + t));
  for (std::size_t i = 0; i < o.clients; ++i)
    b.clients.push_back(std::make_shared<client>(*b.shards[i % o.threads], b, i, i % o.ports.size()));
  // The shards' threads run until the end; the main thread watches and posts work to them.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  for (auto& s : b.shards) {
    work.push_back(net::make_work_guard(s->ioc));
    threads.emplace_back([&ioc = s->ioc] { ioc.run(); });
  }
  auto wait_ms = [](long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  const long rss_before = total_rss(o);
  const char* mode = o.relay_mode ? "relay" : "echo";

  // Connect and log in: all at once, or at most 100 handshakes in flight. What each side
  // spends on the CPU meanwhile tells whether the generator is what limits.
  const double gen_cpu_before = own_cpu_s();
  const double servers_cpu_before = servers_cpu_s(o);
  const auto t0 = clock_type::now();
  b.t0_ns = now_ns();
  std::size_t started = 0;
  while (b.ready + b.failed < o.clients && clock_type::now() < deadline) {
    const std::size_t in_flight = o.all_at_once ? o.clients : 100;
    for (; started < o.clients && started < b.ready + b.failed + in_flight; ++started)
      net::post(b.clients[started]->ioc, [c = b.clients[started]] { c->start(); });
    wait_ms(5);
  }
  const double setup_s = seconds_since(t0);
  const double login_gen_cpu = own_cpu_s() - gen_cpu_before;
  const double login_servers_cpu = servers_cpu_s(o) - servers_cpu_before;
  // Where the login time went: TCP connect, WebSocket upgrade, "register" to "challenge",
  // answer to "peer-list".
  std::vector<double> login_s, connect_s, upgrade_s, challenge_s, answer_s;
  for (auto& c : b.clients) {
    if (!c->ready) continue;
    const double con = static_cast<double>(c->at.connected.load()) / 1e9;
    const double up = static_cast<double>(c->at.upgraded.load()) / 1e9;
    const double ch = static_cast<double>(c->at.challenged.load()) / 1e9;
    const double li = static_cast<double>(c->at.listed.load()) / 1e9;
    login_s.push_back(li);
    connect_s.push_back(con);
    upgrade_s.push_back(up - con);
    if (o.relay_mode) {
      challenge_s.push_back(ch - up);
      answer_s.push_back(li - ch);
    }
  }
  const auto late = static_cast<std::size_t>(
      std::count_if(login_s.begin(), login_s.end(), [&](double s) { return s > o.login_timeout_seconds; }));
  auto stop_all = [&] {
    for (auto& c : b.clients)
      net::post(c->ioc, [c] {
        ++c->generation;
        if (c->retry) c->retry->cancel();
        if (c->map_timer) c->map_timer->cancel();
        if (c->ws) {
          beast::error_code ec;
          beast::get_lowest_layer(*c->ws).socket().close(ec);
        }
      });
    work.clear();
    wait_ms(100);
    for (auto& s : b.shards) s->ioc.stop();
    for (auto& t : threads) t.join();
  };
  if (b.ready < o.clients) {
    std::printf("mode=%s clients=%zu error=only_%zu_ready failed=%zu login_cpu_gen_s=%.1f login_cpu_servers_s=%.1f\n",
                mode, o.clients, b.ready.load(), b.failed.load(), login_gen_cpu, login_servers_cpu);
    std::fflush(stdout);
    stop_all();
    return 1;
  }
  // Let the join traffic (peer lists, deltas, network maps) settle before measuring: every
  // client shown everyone it should be (all others, or the 5000 a list holds, one fewer for
  // a client that is itself among them) and, when clients ask for maps, none waiting to ask
  // or for its answer (a relay answers a client at most once per ask period), then a short
  // quiet. A pause in the traffic alone
  // is no sign: a relay still busy sending lists may fall silent for a moment, and signals
  // measured then would wait behind what it still has to send.
  auto all_shown = [&] {
    if (!o.relay_mode || b.ready < 2) return true;
    const long want_view = static_cast<long>(std::min<std::size_t>(b.ready - 1, 5000)) - 1;
    for (auto& c : b.clients)
      if (c->ready && c->view < want_view) return false;
    return true;
  };
  // Read on the clients' threads: a request is due or unanswered.
  std::atomic<bool> maps_pending{false};
  auto maps_settled = [&] {
    if (!o.batches || !o.map_requests) return true;
    for (auto& s : b.shards) {
      std::promise<void> done;
      net::post(s->ioc, [&] {
        for (auto& c : b.clients)
          if (&c->sh == s.get() && (c->map_pending || c->map_asked)) maps_pending = true;
        done.set_value();
      });
      done.get_future().wait();
    }
    return !maps_pending.exchange(false);
  };
  while (!all_shown() && clock_type::now() < deadline) wait_ms(20);
  const bool converged = all_shown();
  while (!maps_settled() && clock_type::now() < deadline) wait_ms(100);
  const double maps_s = seconds_since(t0);
  const long quiet_ns = 500'000'000;
  while (now_ns() - b.last_other_frame.load() < quiet_ns && clock_type::now() < deadline) wait_ms(20);
  const double settle_s = seconds_since(t0);
  const long rss_after = total_rss(o);
  const double settle_gen_cpu = own_cpu_s() - gen_cpu_before;
  const double settle_servers_cpu = servers_cpu_s(o) - servers_cpu_before;
  long views = 0;
  for (auto& c : b.clients) views += c->view;

  // At rest: frames each client gets while nothing changes.
  double rest_frames = 0;
  if (o.rest_seconds > 0) {
    b.ph = phase::rest;
    for (auto& c : b.clients) c->frames = 0;
    const auto rest_start = clock_type::now();
    while (seconds_since(rest_start) < o.rest_seconds) wait_ms(20);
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
      c.post_send(o.relay_mode ? b.message_to(b.random_target(c.idx)) : b.message_for(c.idx));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  const auto drain_end = clock_type::now() + std::chrono::seconds(2);
  while (b.latencies_received() < sent && clock_type::now() < drain_end) wait_ms(5);
  const auto lat = b.latencies();
  const std::size_t lat_received = lat.size();
  const double p50 = percentile(lat, 0.50);
  const double p99 = percentile(lat, 0.99);

  // Throughput: closed loop.
  double throughput = 0;
  if (o.throughput_seconds > 0) {
    b.ph = phase::throughput;
    for (auto& c : b.clients)
      for (int w = 0; w < o.window; ++w) c->post_send(b.message_for(c->idx));
    wait_ms(500);
    const std::size_t count_start = b.throughput_count.load();
    const auto tp_start = clock_type::now();
    while (seconds_since(tp_start) < o.throughput_seconds && clock_type::now() < deadline) wait_ms(5);
    throughput = static_cast<double>(b.throughput_count.load() - count_start) / seconds_since(tp_start);
    // Let the ring run dry before anything else is measured.
    b.ph = phase::drain;
    wait_ms(1000);
  }
  b.ph = phase::drain;

  std::size_t failed_clients = 0, maps = 0;
  for (auto& c : b.clients) {
    failed_clients += c->failed ? 1 : 0;
    maps += c->maps;
  }
  std::printf(
      "mode=%s clients=%zu threads=%u setup_s=%.2f settle_s=%.2f converged=%d login_p50_s=%.2f login_p99_s=%.2f "
      "login_max_s=%.2f login_late=%zu connect_p99_s=%.2f upgrade_p99_s=%.2f challenge_p99_s=%.2f "
      "answer_p99_s=%.2f rss_kb_per_conn=%.1f view_avg=%.0f rest_frames_per_client_s=%.3f latency_sent=%zu "
      "latency_received=%zu p50_ms=%.3f p99_ms=%.3f throughput_msg_s=%.0f failed=%zu login_cpu_gen_s=%.1f "
      "login_cpu_servers_s=%.1f settle_cpu_gen_s=%.1f settle_cpu_servers_s=%.1f maps_per_client=%.2f maps_s=%.2f",
      mode, o.clients, o.threads, setup_s, settle_s, converged ? 1 : 0, percentile(login_s, 0.50),
      percentile(login_s, 0.99), percentile(login_s, 1.0), late, percentile(connect_s, 0.99),
      percentile(upgrade_s, 0.99), percentile(challenge_s, 0.99), percentile(answer_s, 0.99),
      o.server_pids.empty()
          ? 0.0
          : static_cast<double>(std::max(0L, rss_after - rss_before)) / static_cast<double>(o.clients),
      static_cast<double>(views) / static_cast<double>(o.clients), rest_frames, sent, lat_received, p50, p99,
      throughput, failed_clients, login_gen_cpu, login_servers_cpu, settle_gen_cpu, settle_servers_cpu,
      static_cast<double>(maps) / static_cast<double>(o.clients), maps_s);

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
    // is shown as many peers as before, or one fewer: past the cap the partner's shown peers
    // left with it and those that waited longest took their places, the client among them
    // perhaps (a client is never shown itself), while the partner's peers, back, are the
    // newest and wait.
    auto settled = [&] {
      if (b.ready < o.clients) return false;
      if (!o.drop_last) return true;
      for (auto& c : b.clients) {
        const long v = c->view, was = views_before[c->idx];
        if (c->relay != victim && v != was && v != was - 1) return false;
      }
      return true;
    };
    std::size_t back_in_30 = 0;
    bool counted = false;
    // Not back before its clients have noticed it gone: a relay busy with a queue of writes
    // may take more than a second to act on its SIGTERM.
    bool gone = false;
    while (seconds_since(t_kill) < 90 && clock_type::now() < deadline + std::chrono::seconds(90)) {
      wait_ms(20);
      if (!counted && seconds_since(t_kill) >= 30) {
        counted = true;
        back_in_30 = b.ready;
      }
      gone = gone || b.ready < o.clients;
      if (gone && seconds_since(t_kill) > 1 && settled()) break;
    }
    const double took = seconds_since(t_kill);
    if (!counted) back_in_30 = b.ready;
    std::size_t others = 0, other_frames = 0, one_fewer = 0;
    for (auto& c : b.clients)
      if (c->relay != victim) {
        ++others;
        other_frames += c->frames;
        one_fewer += c->view == views_before[c->idx] - 1 ? 1 : 0;
      }
    std::printf(" recovered=%d recover_s=%.2f lost_after_30s=%zu frames_per_other_client=%.2f shown_one_fewer=%zu",
                settled() ? 1 : 0, took, o.clients - back_in_30,
                others ? static_cast<double>(other_frames) / static_cast<double>(others) : 0.0, one_fewer);
  }
  std::printf("\n");
  std::fflush(stdout);
  stop_all();
  return 0;
}
