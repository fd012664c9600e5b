// Mailbox benchmark (loopback only): one tarnwick-relay with a fresh state directory, and
//   1. its signal rate: pairs of logged-in clients bounce signals of --bytes through it, each
//      keeping --window in flight, for --seconds (each pass through the relay counts);
//   2. its deposit rate over the same time with as many depositor connections, each with a
//      token of its own and --window deposits in flight; printed as the ratio to (1);
//   3. collecting 1,000 waiting envelopes: a fresh owner connection asks for a nonce,
//      collects them and acknowledges them; against the time 1,000 signals of the same
//      size take from one client to another through the same relay, and the 2 s goal;
//   4. the relay's memory (RSS) and disk (database and WAL) growth over 10,000 stored
//      envelopes, per envelope and against the bytes they hold.
// Every deposit is committed and synced before it is answered, so (2) measures the disk as
// much as the relay. Prints one line of key=value pairs per section.
#include <sodium.h>
#include <sys/types.h>

// Before Boost: 1.74's asio/awaitable.hpp uses std::exchange without including it.
#include <utility>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "crypto.hpp"
#include "protocol.hpp"
#include "relay_process.hpp"

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using relay::json;
using clk = std::chrono::steady_clock;

namespace {

// Defaults for a run without arguments. The same pairs and window values shape the signal and
// deposit sections, so with 4 and 8 each of them keeps up to 32 messages in flight.
struct options {
  int pairs = 4;
  int window = 8;
  double seconds = 5;
  std::size_t bytes = 1024;
};

// A blocking WebSocket client. Nothing runs in the background, so frames, pings included, are only
// seen while a caller sits in a receive call, and failed reads and writes surface as exceptions.
class conn {
 public:
  explicit conn(unsigned short port) : ws_(ioc_) {
    tcp::resolver r(ioc_);
    net::connect(ws_.next_layer(), r.resolve("127.0.0.1", std::to_string(port)));
    ws_.handshake("127.0.0.1", "/");
    // The limit applies to one whole incoming message. A collect page can carry up to 1,000
    // envelopes, about 1.4 MB of base64 at the default 1,024 bytes each, and larger --bytes values
    // scale that up.
    ws_.read_message_max(64 * 1024 * 1024);
  }
  void send(const json& j) { ws_.write(net::buffer(j.dump())); }
  json recv() {
    beast::flat_buffer b;
    ws_.read(b);
    return json::parse(beast::buffers_to_string(b.data()));
  }
  // Frames of other types that arrive first are dropped, so call this only when nothing else on
  // the connection still matters. Pings are answered here because no other reader exists to do it.
  json recv_type(const std::string& type) {
    while (true) {
      auto j = recv();
      if (j["type"] == type) return j;
      if (j["type"] == "ping") send(json{{"type", "pong"}});
    }
  }
  // The public key doubles as the peer id, and the signature covers the decoded bytes of the
  // nonce, not its hex text. The peer-list frame marks the login as complete. Depositor and owner
  // connections skip this step and use the mailbox frames directly.
  void login(const relay::crypto::key_pair& kp) {
    send(json{{"type", "register"}, {"peerId", kp.public_hex()}, {"displayName", "b"}, {"deviceId", "d"}});
    const auto ch = recv_type("challenge");
    send(json{{"type", "challenge-response"},
              {"signature",
               kp.sign_hex(relay::protocol::login_message(*relay::crypto::from_hex(ch["nonce"].get<std::string>())))}});
    recv_type("peer-list");
  }
  // Closes the TCP socket without a WebSocket closing handshake, so it does not wait for the
  // relay. Errors are dropped because the connection is finished either way.
  void close() {
    beast::error_code ec;
    ws_.next_layer().close(ec);
  }

 private:
  // Must stay declared before the stream: members are built in order and destroyed in reverse, and
  // the stream needs its io_context for its whole life.
  net::io_context ioc_;
  beast::websocket::stream<tcp::socket> ws_;
};

std::string b64(const std::string& s) {
  // The length libsodium reports includes a terminating NUL: 1,024 input bytes give 1,368
  // characters and a buffer of 1,369.
  std::string out(sodium_base64_encoded_len(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // Drops that NUL, which would otherwise end up inside the JSON string.
  out.pop_back();
  return out;
}

// The owner of one mailbox on a connection of its own.
struct owner {
  // Default initialisers run per object, so every element of a vector of owners gets its own key
  // and mailbox id.
  relay::crypto::key_pair key = relay::crypto::key_pair::generate();
  std::string box = relay::crypto::random_hex(32);
  // Goes into the next signature. Empty makes op() request one on whatever connection it is given.
  std::string nonce;
  // Runs one signed owner operation and waits for its answer. The args text is what gets signed,
  // so it must describe the same values as the fields. Only one operation may be outstanding per
  // connection, since the first frame that is neither a change notice nor a ping is taken as the
  // answer.
  json op(conn& c, const std::string& type, const std::string& name, json fields, const std::string& args) {
    if (nonce.empty()) {
      c.send(json{{"type", "mailbox-nonce-request"}});
      nonce = c.recv_type("mailbox-nonce")["nonce"];
    }
    fields["type"] = type;
    fields["mailboxId"] = box;
    fields["signature"] = key.sign_hex(relay::protocol::mailbox_owner_message(name, box, nonce, args));
    c.send(fields);
    while (true) {
      auto r = c.recv();
      if (r["type"] == "mailbox-changed" || r["type"] == "ping") continue;
      // A nonce in the answer replaces the used one, so a run of operations needs only the first
      // nonce request. This comes before the error check, so a refusal updates it too.
      if (r.contains("nonce")) nonce = r["nonce"];
      if (r["type"] == "mailbox-error") throw std::runtime_error("owner op refused: " + r.dump());
      return r;
    }
  }
  void create(conn& c) { op(c, "mailbox-create", "create", json{{"ownerKey", key.public_hex()}}, key.public_hex()); }
  void add_token(conn& c, const std::string& t) { op(c, "mailbox-token-add", "token-add", json{{"token", t}}, t); }
};

json deposit_frame(const owner& o, const std::string& token, const std::string& data) {
  return json{{"type", "mailbox-deposit"}, {"mailboxId", o.box}, {"token", token}, {"data", data}};
}

// Closed loop: `window` deposits in flight on one connection until `until`; returns answered ones.
std::size_t deposit_loop(unsigned short port, const owner& o, const std::string& token, const std::string& data,
                         int window, clk::time_point until, std::size_t max = SIZE_MAX) {
  conn c(port);
  std::size_t sent = 0, done = 0;
  const auto frame = deposit_frame(o, token, data);
  // Fills the window, or less when max is smaller. From here on each answer releases at most one
  // new deposit, which keeps the number in flight from growing.
  for (; sent < static_cast<std::size_t>(window) && sent < max; ++sent) c.send(frame);
  // Ends only when every deposit sent has been answered, so the result equals the number sent.
  // With a window of 8 and a max of 1,000, sending stops at 1,000 and the last 8 answers are
  // drained.
  while (done < sent) {
    const auto r = c.recv();
    if (r["type"] == "mailbox-error") throw std::runtime_error("deposit refused: " + r.dump());
    if (r["type"] != "mailbox-deposited") continue;
    ++done;
    if (clk::now() < until && sent < max) {
      c.send(frame);
      ++sent;
    }
  }
  c.close();
  return done;
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The value follows the six-character label: from "VmRSS:   5120 kB" stol skips the blanks,
  // reads 5120 and stops at the unit. A process that is gone has no readable file and yields 0.
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Recent writes may still sit in the WAL rather than the main file, so the files are summed.
std::uintmax_t disk_bytes(const std::filesystem::path& dir) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (const auto* f : {"mailboxes.sqlite3", "mailboxes.sqlite3-wal", "mailboxes.sqlite3-shm"}) {
    const auto n = std::filesystem::file_size(dir / f, ec);
    // On failure file_size returns the largest uintmax_t, so a missing file must not be added.
    if (!ec) total += n;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  options opt;
  // Arguments are read as name and value pairs. An unknown name is skipped with its value, and a
  // lone last argument is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--pairs") opt.pairs = std::stoi(v);
    if (k == "--window") opt.window = std::stoi(v);
    if (k == "--seconds") opt.seconds = std::stod(v);
    if (k == "--bytes") opt.bytes = std::stoul(v);
  }
  relay::crypto::init();
  const auto dir = std::filesystem::temp_directory_path() / ("mailbox-bench-" + relay::crypto::random_hex(6));
  std::filesystem::create_directories(dir);
  const std::string big = "1000000000";
  // The rate and size limits are set far above what the run produces, so they do not cap the
  // results. Pings are ten minutes apart, which matters for connections left unread for a while,
  // such as the owner's during the deposits.
  relay::testing::relay_process relay({"--state-dir",
                                       dir.string(),
                                       "--signal-rate",
                                       big,
                                       "--signal-burst",
                                       big,
                                       "--signal-bytes-rate",
                                       "1e12",
                                       "--signal-bytes-burst",
                                       "1e12",
                                       "--frame-rate",
                                       big,
                                       "--frame-burst",
                                       big,
                                       "--mailbox-deposit-rate",
                                       big,
                                       "--mailbox-deposit-burst",
                                       big,
                                       "--mailbox-max-envelopes",
                                       big,
                                       "--mailbox-max-bytes",
                                       "1000000000000",
                                       "--mailbox-max-total-bytes",
                                       "1000000000000",
                                       "--ping-interval-ms",
                                       "600000",
                                       "--threads",
                                       "2"});
  const auto port = relay.port();
  const std::string payload(opt.bytes, 'x');
  const json signal_payload{{"type", "offer"}, {"sdp", payload}};
  // The deadline has to be in the clock's own ticks, while --seconds may be fractional.
  const auto dur = std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(opt.seconds));

  // 1. Signals: a sends to b, b sends each back; both passes count.
  std::atomic<std::size_t> signals{0};
  {
    std::vector<std::thread> threads;
    // Fixed before the threads start, so connecting and logging in use up part of the measured
    // time.
    const auto until = clk::now() + dur;
    for (int p = 0; p < opt.pairs; ++p) {
      threads.emplace_back([&, p] {
        (void)p;
        const auto ka = relay::crypto::key_pair::generate(), kb = relay::crypto::key_pair::generate();
        conn a(port), b(port);
        a.login(ka);
        b.login(kb);
        const json to_b{{"type", "signal"}, {"targetPeerId", kb.public_hex()}, {"payload", signal_payload}};
        const json to_a{{"type", "signal"}, {"targetPeerId", ka.public_hex()}, {"payload", signal_payload}};
        std::atomic<bool> stop{false};
        // From here until the join this thread alone uses b, for reading and for writing, so the
        // connection needs no lock.
        std::thread echo([&] {
          while (!stop) {
            const auto j = b.recv();
            if (j["type"] == "signal") b.send(to_a);
          }
        });
        std::size_t in_flight = 0, n = 0;
        for (; in_flight < static_cast<std::size_t>(opt.window); ++in_flight) a.send(to_b);
        while (in_flight) {
          const auto j = a.recv();
          if (j["type"] != "signal") continue;
          --in_flight;
          // A returned signal has passed through the relay twice, so 500 round trips count as
          // 1,000.
          n += 2;
          // After the deadline nothing new is sent and the loop drains what is in flight, leaving
          // the echo thread blocked in its read.
          if (clk::now() < until) {
            a.send(to_b);
            ++in_flight;
          }
        }
        // Set before the extra signal goes out. In the other order the echo thread could handle
        // that signal, still see false and block in another read, and the join would hang.
        stop = true;
        a.send(to_b);  // wakes the echo thread's read
        echo.join();
        signals += n;
        a.close();
        b.close();
      });
    }
    for (auto& t : threads) t.join();
  }
  const double signal_rate = static_cast<double>(signals) / opt.seconds;

  // 2. Deposits, as many connections, each its own token, into one mailbox per connection.
  const std::string data = b64(payload);
  std::atomic<std::size_t> deposits{0};
  {
    // Owners and tokens are complete before any depositor starts, because the threads hold
    // references into both vectors.
    std::vector<owner> owners(static_cast<std::size_t>(opt.pairs));
    std::vector<std::string> tokens;
    conn oc(port);
    for (auto& o : owners) {
      o.create(oc);
      tokens.push_back(relay::crypto::random_hex(32));
      o.add_token(oc, tokens.back());
    }
    std::vector<std::thread> threads;
    // Taken after the mailboxes and tokens exist, so that set-up stays out of the deposit time.
    const auto until = clk::now() + dur;
    for (std::size_t i = 0; i < owners.size(); ++i)
      threads.emplace_back([&, i] { deposits += deposit_loop(port, owners[i], tokens[i], data, opt.window, until); });
    for (auto& t : threads) t.join();
    oc.close();
  }
  const double deposit_rate = static_cast<double>(deposits) / opt.seconds;
  std::printf(
      "section=rates bytes=%zu connections=%d window=%d signals_per_s=%.0f deposits_per_s=%.0f "
      "deposit_to_signal=%.3f\n",
      opt.bytes, opt.pairs, opt.window, signal_rate, deposit_rate, deposit_rate / signal_rate);

  // 3. Collecting 1,000 waiting envelopes, against 1,000 signals from one client to another.
  double live_ms = 0;
  {
    const auto ka = relay::crypto::key_pair::generate(), kb = relay::crypto::key_pair::generate();
    conn a(port), b(port);
    a.login(ka);
    b.login(kb);
    const json to_b{{"type", "signal"}, {"targetPeerId", kb.public_hex()}, {"payload", signal_payload}};
    const auto t0 = clk::now();
    // Sending runs beside the receiving loop. Sending all 1,000 first on one thread could fill the
    // socket buffers while nobody reads.
    std::thread sender([&] {
      for (int i = 0; i < 1000; ++i) a.send(to_b);
    });
    // Only signals count; other frames, such as notices about peers, are skipped.
    for (int got = 0; got < 1000;)
      if (b.recv()["type"] == "signal") ++got;
    live_ms = std::chrono::duration<double, std::milli>(clk::now() - t0).count();
    sender.join();
    a.close();
    b.close();
  }
  double collect_ms = 0;
  {
    owner o;
    const std::string token = relay::crypto::random_hex(32);
    {
      conn c(port);
      o.create(c);
      o.add_token(c, token);
      c.close();
    }
    // The deadline passed below never arrives, so the count alone ends the loop and exactly 1,000
    // envelopes are deposited.
    std::size_t left = 1000;
    while (left) left -= deposit_loop(port, o, token, data, opt.window, clk::time_point::max(), left);
    // Forces a nonce request on the new connection, so the time covers connecting, the handshake,
    // the nonce, every page and every acknowledgement.
    o.nonce.clear();
    const auto t0 = clk::now();
    conn c(port);
    std::uint64_t after = 0;
    std::size_t got = 0;
    while (true) {
      // The signed text repeats the cursor and the limit, "0" and "1000" on separate lines for the
      // first page. Changing the limit means changing it in both places.
      const auto page = o.op(c, "mailbox-collect", "collect", json{{"after", after}, {"limit", 1000}},
                             std::to_string(after) + "\n1000");
      std::vector<std::uint64_t> seqs;
      std::string args;
      for (const auto& e : page["envelopes"]) {
        seqs.push_back(e["seq"]);
        // Builds the signed form of the list, so 7, 8 and 9 become "7,8,9", in the order of the
        // seqs field.
        args += (args.empty() ? "" : ",") + std::to_string(seqs.back());
      }
      got += seqs.size();
      if (!seqs.empty()) {
        // The last sequence number becomes the cursor of the next page, which relies on envelopes
        // arriving in ascending order.
        after = seqs.back();
        o.op(c, "mailbox-ack", "ack", json{{"seqs", seqs}}, args);
      }
      if (!page["more"].get<bool>()) break;
    }
    collect_ms = std::chrono::duration<double, std::milli>(clk::now() - t0).count();
    if (got != 1000) std::fprintf(stderr, "collected %zu of 1000\n", got);
    c.close();
  }
  std::printf(
      "section=collect envelopes=1000 bytes=%zu collect_ms=%.1f live_1000_signals_ms=%.1f "
      "collect_to_live=%.2f goal_ms=2000 collect_to_goal=%.3f\n",
      opt.bytes, collect_ms, live_ms, collect_ms / live_ms, collect_ms / 2000.0);

  // 4. Memory and disk over 10,000 stored envelopes (in 10 mailboxes).
  {
    // The baseline comes from the relay that served the earlier sections, so memory it already
    // holds is not counted as growth.
    const long rss0 = rss_kib(relay.pid());
    const auto disk0 = disk_bytes(dir);
    std::vector<owner> owners(10);
    std::vector<std::string> tokens;
    conn oc(port);
    for (auto& o : owners) {
      o.create(oc);
      tokens.push_back(relay::crypto::random_hex(32));
      o.add_token(oc, tokens.back());
    }
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < owners.size(); ++i)
      threads.emplace_back([&, i] {
        // Ten threads deposit 1,000 each into a mailbox of their own, which gives the 10,000 used
        // as divisor below.
        std::size_t left = 1000;
        while (left) left -= deposit_loop(port, owners[i], tokens[i], data, opt.window, clk::time_point::max(), left);
      });
    for (auto& t : threads) t.join();
    oc.close();
    const long rss1 = rss_kib(relay.pid());
    const auto disk1 = disk_bytes(dir);
    const double disk_per = static_cast<double>(disk1 - disk0) / 10000.0;
    std::printf(
        "section=storage envelopes=10000 bytes=%zu rss_growth_kib=%ld rss_per_envelope_bytes=%.1f "
        "disk_growth_kib=%.0f disk_per_envelope_bytes=%.0f disk_to_payload=%.2f\n",
        opt.bytes, rss1 - rss0, static_cast<double>(rss1 - rss0) * 1024.0 / 10000.0,
        static_cast<double>(disk1 - disk0) / 1024.0, disk_per, disk_per / static_cast<double>(opt.bytes));
  }
  // The relay is stopped before its state directory is deleted, so it is not left writing to
  // removed files. A failed removal is ignored and does not change the exit code.
  relay.stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
