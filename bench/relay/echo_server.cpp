// A bare Boost.Beast WebSocket echo server (async, one strand per connection, N threads):
// the baseline the relay is measured against. Loopback only by default.
// Usage: relay_bench_echo [--port N] [--threads N]; prints "listening on 127.0.0.1:PORT".
#include <sys/resource.h>

// Before Boost: 1.74's asio/awaitable.hpp uses std::exchange without including it.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>  // before Asio: Boost 1.74's awaitable.hpp needs std::exchange
#include <vector>

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Each pending handler holds a shared_ptr to the session, so it lives while a read or write is
// outstanding. On an error a handler returns without starting another operation; once the last one
// has gone, the session is destroyed and its socket closes.
class session : public std::enable_shared_from_this<session> {
 public:
  explicit session(tcp::socket&& s) : ws_(std::move(s)) {}
  void run() {
    // The caller runs on the acceptor's strand, so the accept is first moved to this connection's
    // own strand.
    net::dispatch(ws_.get_executor(), [self = shared_from_this()] {
      self->ws_.async_accept([self](beast::error_code ec) {
        if (!ec) self->do_read();
      });
    });
  }

 private:
  void do_read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->out_.push_back(beast::buffers_to_string(self->buf_.data()));
      self->buf_.consume(self->buf_.size());
      // A non-empty out_ means a write is in flight, and Beast allows one at a time. A first
      // message makes the size 1 and starts writing; a second arriving meanwhile makes it 2 and is
      // left to the write handler.
      if (self->out_.size() == 1) self->do_write();
      self->do_read();
    });
  }
  void do_write() {
    ws_.text(true);
    // The buffer only points into the front string, which must stay queued until completion;
    // push_back on a deque does not move existing elements.
    ws_.async_write(net::buffer(out_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->out_.pop_front();
      if (!self->out_.empty()) self->do_write();
    });
  }
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  std::deque<std::string> out_;
};

class listener : public std::enable_shared_from_this<listener> {
 public:
  listener(net::io_context& ioc, tcp::endpoint ep) : ioc_(ioc), acc_(net::make_strand(ioc)) {
    acc_.open(ep.protocol());
    acc_.set_option(net::socket_base::reuse_address(true));
    acc_.bind(ep);
    acc_.listen(net::socket_base::max_listen_connections);
  }
  unsigned short port() const { return acc_.local_endpoint().port(); }
  void run() {
    // The new socket gets its own strand, which keeps a session's read and write handlers from
    // overlapping on several threads, so out_ needs no lock.
    acc_.async_accept(net::make_strand(ioc_), [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
      if (!ec) {
        s.set_option(tcp::no_delay(true), ec);
        std::make_shared<session>(std::move(s))->run();
      }
      self->run();
    });
  }

 private:
  net::io_context& ioc_;
  tcp::acceptor acc_;
};

int main(int argc, char** argv) {
  unsigned short port = 0;
  unsigned threads = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--port"))
      port = static_cast<unsigned short>(std::stoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--threads"))
      threads = static_cast<unsigned>(std::stoi(argv[i + 1]));
  }
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0) {
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }
  net::io_context ioc(static_cast<int>(threads));
  auto l = std::make_shared<listener>(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  // Asks the acceptor for the port, since with port 0 the system picks one at bind.
  std::fprintf(stderr, "listening on 127.0.0.1:%u\n", l->port());
  std::fflush(stderr);
  l->run();
  net::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code, int) { ioc.stop(); });
  std::vector<std::thread> pool;
  // Counts from 1 because the main thread also runs the context: with 2 threads, one is created
  // here.
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
}
