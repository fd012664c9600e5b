// A WebSocket client for tests: its own I/O thread reads every frame into a queue that
// the test waits on; sends are posted onto that thread.
#pragma once
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "protocol.hpp"
#include "test_keys.hpp"

namespace relay::testing {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// How long a test waits for what must come: far longer than any machine takes, a sanitizer
// build on a loaded one included, so that only a fault makes a wait run out (and then the
// test fails within its ctest timeout). That something did not come is shown, where the
// protocol allows it, by what comes after it rather than by a wait that runs out.
inline constexpr std::chrono::milliseconds patience{30000};

// Polls `done` until it holds; false when it still does not after `timeout`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = patience) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class ws_client {
 public:
  explicit ws_client(unsigned short port, const std::string& target = "/") : ws_(ioc_) {
    tcp::resolver resolver(ioc_);
    auto results = resolver.resolve("127.0.0.1", std::to_string(port));
    beast::get_lowest_layer(ws_).expires_after(patience);
    beast::get_lowest_layer(ws_).connect(results);
    ws_.handshake("127.0.0.1:" + std::to_string(port), target);
    beast::get_lowest_layer(ws_).expires_never();
    ws_.read_message_max(64 * 1024 * 1024);
    do_read();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~ws_client() {
    net::post(ioc_, [this] {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().close(ec);
    });
    thread_.join();
  }
  ws_client(const ws_client&) = delete;
  ws_client& operator=(const ws_client&) = delete;

  // Posting keeps out_ on one thread. A write starts only when the queue was empty, as the stream
  // allows one write at a time; a text added behind another is picked up by the handler of the
  // write in progress.
  void send_text(std::string text) {
    net::post(ioc_, [this, t = std::move(text)]() mutable {
      out_.push_back(std::move(t));
      if (out_.size() == 1) do_write();
    });
  }
  void send(const json& j) { send_text(j.dump()); }

  // Next frame, or nullopt after the timeout or when the connection closed.
  std::optional<json> recv(std::chrono::milliseconds timeout = patience) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, timeout, [&] { return !in_.empty() || closed_; });
    if (in_.empty()) return std::nullopt;
    json j = json::parse(in_.front());
    in_.pop_front();
    return j;
  }
  // Skips frames until one of `type` arrives (optionally matching `pred`).
  std::optional<json> recv_type(const std::string& type, std::chrono::milliseconds timeout = patience,
                                const std::function<bool(const json&)>& pred = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto f = recv(left);
      if (!f) return std::nullopt;
      if ((*f)["type"] == type && (!pred || pred(*f))) return f;
    }
  }
  // Waits until the latest network map received (including ones already read past)
  // satisfies `pred`.
  std::optional<json> wait_map(const std::function<bool(const json&)>& pred,
                               std::chrono::milliseconds timeout = patience) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(m_);
    while (true) {
      if (!last_map_.empty()) {
        json j = json::parse(last_map_);
        if (pred(j)) return j;
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }
  // True when the relay closed the connection within the timeout.
  bool wait_closed(std::chrono::milliseconds timeout = patience) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return closed_; });
  }
  bool closed() {
    std::lock_guard lock(m_);
    return closed_;
  }
  // Answers pings from now on.
  void auto_pong(bool on) { auto_pong_ = on; }

  // register + challenge-response; returns the frames up to and including the network map.
  bool login(const identity& who, const std::string& device = "device-1", const std::string& name = "tester") {
    send(json{{"type", "register"}, {"peerId", who.id()}, {"displayName", name}, {"deviceId", device}});
    auto ch = recv_type("challenge");
    if (!ch) return false;
    send(json{{"type", "challenge-response"}, {"signature", who.sign_nonce((*ch)["nonce"])}});
    peer_list = recv_type("peer-list");
    ice_servers = recv_type("ice-servers");
    network_map = recv_type("network-map");
    return peer_list && ice_servers && network_map;
  }

  // Filled by login() on the test's thread, without a lock; an empty one did not arrive in time.
  std::optional<json> peer_list, ice_servers, network_map;

 private:
  // Each handler starts the next read, so one read is pending at a time. An error ends the chain
  // and wakes the waiting calls, leaving the queued frames readable.
  void do_read() {
    ws_.async_read(buf_, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        std::lock_guard lock(m_);
        closed_ = true;
        cv_.notify_all();
        return;
      }
      std::string text = beast::buffers_to_string(buf_.data());
      buf_.consume(buf_.size());
      // A short text check avoids parsing each frame: {"type":"ping"} has 15 characters, while the
      // limit of 20 keeps out longer frames that merely contain the word. An answered ping is not
      // queued, so tests see pings only with auto_pong off.
      if (auto_pong_ && text.find("\"ping\"") != std::string::npos && text.size() < 20) {
        out_.push_back(R"({"type":"pong"})");
        if (out_.size() == 1) do_write();
        do_read();
        return;
      }
      {
        std::lock_guard lock(m_);
        // Matches only if the type is the first key and there are no spaces. The copy has to be
        // taken before text is moved into the queue.
        if (text.rfind(R"({"type":"network-map")", 0) == 0) last_map_ = text;
        in_.push_back(std::move(text));
        cv_.notify_all();
      }
      do_read();
    });
  }
  void do_write() {
    ws_.text(true);
    // The buffer points into out_.front(), so the text stays queued until the handler runs;
    // appending to a deque does not move its elements. After a failed write the entry remains, and
    // later sends therefore start no further write.
    ws_.async_write(net::buffer(out_.front()), [this](beast::error_code ec, std::size_t) {
      if (ec) return;
      out_.pop_front();
      if (!out_.empty()) do_write();
    });
  }

  // Declared before ws_, which is constructed from it.
  net::io_context ioc_;
  beast::websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  std::deque<std::string> out_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> in_;
  std::string last_map_;
  bool closed_ = false;
  // Atomic because the test's thread sets it while the I/O thread reads it without holding m_.
  std::atomic<bool> auto_pong_{true};
  std::thread thread_;
};

// A plain HTTP GET on loopback.
inline beast::http::response<beast::http::string_body> http_get(unsigned short port, const std::string& target,
                                                                beast::http::verb verb = beast::http::verb::get) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(patience);
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  beast::http::request<beast::http::empty_body> req{verb, target, 11};
  req.set(beast::http::field::host, "127.0.0.1");
  req.set(beast::http::field::origin, "http://localhost:1420");
  beast::http::write(stream, req);
  beast::flat_buffer buf;
  beast::http::response<beast::http::string_body> res;
  beast::http::read(stream, buf, res);
  return res;
}

}  // namespace relay::testing
