/*
 * Accepts loopback connections and answers them over HTTP until they close or turn into the
 * WebSocket bridge. do_accept hands an accepted socket to an HttpSession, which checks each
 * request, then writes a response or passes the socket on to a BridgeSession. That one submits
 * commands to the runner and queues the replies, writing one at a time. All share one State, whose
 * settings Server::start completes before the first accept. Sessions stay alive through the
 * pointers their pending handlers hold, and a strand per connection takes the place of locks.
 */
#include "host/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <deque>
#include <iostream>
#include <mutex>

#include "host/access.h"

namespace tarnwick::host {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Replies that a slow page has not read yet; past this the page is cut off
// rather than letting memory grow without bound.
constexpr std::size_t kMaxQueuedReplies = 4096;
// Large enough for a file chunk sent as a list of byte values.
constexpr std::size_t kMaxBridgeMessage = 64U * 1024U * 1024U;

// Copies no characters: the result is valid only as long as the request it points into.
std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

void fail(beast::error_code ec, const char* what) {
  // These are ordinary ends of a connection (page closed, idle limit reached, server stopped), so
  // they are not logged.
  if (ec == net::error::operation_aborted || ec == websocket::error::closed || ec == http::error::end_of_stream ||
      ec == net::error::connection_reset || ec == net::error::eof || ec == beast::error::timeout) {
    return;
  }
  std::cerr << "[host] " << what << ": " << ec.message() << "\n";
}

}  // namespace

// Opens the file first and checks the open descriptor afterwards, so the file that was checked is
// the one that is read, even if the path is replaced meanwhile.
http::response<http::string_body> serve_received(const files::ReceivedFiles& received,
                                                 const http::request<http::string_body>& request) {
  const auto refuse = [&](http::status status) {
    return plain_response(status, request.version(), std::string(http::obsolete_reason(status)) + "\n");
  };
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    return refuse(http::status::method_not_allowed);
  }
  // The target must start with "/received/", as serve() ensures; substr throws on a shorter one.
  // All that follows counts as the token: "/received/abc" gives "abc", and a query string would
  // stay part of it.
  const std::string_view token = sv(request.target()).substr(std::string_view("/received/").size());
  const auto entry = received.find(token);
  if (!entry) return refuse(http::status::not_found);
  // O_NONBLOCK keeps the open from hanging if the path has become a FIFO; O_NOFOLLOW makes it fail
  // if the last component is a symbolic link.
  const int fd = ::open(entry->path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return refuse(http::status::not_found);
  std::string body;
  struct stat info {};
  // fstat comes first because the other tests read what it fills in. The size test also bounds the
  // memory taken below: 64 << 20 is 67,108,864 bytes, and a file of exactly that size still
  // passes.
  bool same = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
              static_cast<std::uint64_t>(info.st_dev) == entry->device &&
              static_cast<std::uint64_t>(info.st_ino) == entry->inode &&
              static_cast<std::uint64_t>(info.st_size) <= kMaxPreviewBytes;
  if (same) {
    body.resize(static_cast<std::size_t>(info.st_size));
    std::size_t got = 0;
    // read may return less than asked, so it is repeated until the body is full, the file ends or
    // an error comes. If the file has shrunk since fstat, the resize below drops the unfilled
    // tail.
    while (got < body.size()) {
      const ssize_t n = ::read(fd, body.data() + got, body.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    body.resize(got);
  }
  ::close(fd);
  if (!same) return refuse(http::status::not_found);
  http::response<http::string_body> res(http::status::ok, request.version());
  res.set(http::field::content_type, std::string(files::image_mime_type(entry->path)));
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  // Shown as an image only: no script of any kind runs from it.
  res.set("Content-Security-Policy", "default-src 'none'; sandbox");
  res.body() = std::move(body);
  res.keep_alive(request.keep_alive());
  res.prepare_payload();
  // Cleared only after prepare_payload has set Content-Length from the full body, so HEAD reports
  // the same length as GET.
  if (request.method() == http::verb::head) res.body().clear();
  return res;
}

// Held by shared_ptr from the Server, the accept loop and every session, so it can outlive the
// Server. The runner and config.received are not owned and must last as long as any of these.
struct Server::State {
  ServerConfig config;
  CommandRunner& runner;
  tcp::acceptor acceptor;
  // The port really bound; it differs from config.port when that is 0.
  std::uint16_t port = 0;
  std::vector<std::string> allowed_origins;
  std::string csp;

  // The acceptor gets its own strand, so the close posted by stop() cannot run in the middle of an
  // accept handler.
  State(net::io_context& io, ServerConfig c, CommandRunner& r)
      : config(std::move(c)), runner(r), acceptor(net::make_strand(io)) {}
};

namespace {

// Reads on without waiting for replies, so several commands can be under way at once and their
// replies may come in another order than the requests.
class BridgeSession : public std::enable_shared_from_this<BridgeSession> {
 public:
  BridgeSession(tcp::socket&& socket, std::shared_ptr<Server::State> state)
      : ws_(std::move(socket)), state_(std::move(state)) {}

  void run(http::request<http::string_body> request) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // The handshake answer names only the bridge protocol, not the whole offered list, which also
    // carries the token.
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(http::field::sec_websocket_protocol, std::string(kBridgeProtocol));
    }));
    ws_.read_message_max(kMaxBridgeMessage);
    // A reply goes out as one frame: split into the default 4 KB fragments,
    // the start-up load of every stored message (12 to 27 MB) took 3,000 to
    // 6,500 writes, each its own turn of this session's strand.
    ws_.auto_fragment(false);
    // HttpSession has already read the upgrade request from the socket, so it is passed in here
    // instead of being read again.
    ws_.async_accept(request, beast::bind_front_handler(&BridgeSession::on_accept, shared_from_this()));
  }

 private:
  // A reply to write: whole, or a part of a reply in parts (the last one ends it).
  struct Out {
    std::string text;
    enum Kind { kWhole, kPart, kLast } kind;
  };

  void on_accept(beast::error_code ec) {
    if (ec) return fail(ec, "bridge accept");
    do_read();
  }

  void do_read() { ws_.async_read(buffer_, beast::bind_front_handler(&BridgeSession::on_read, shared_from_this())); }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec) return fail(ec, "bridge read");
    // Parsing with exceptions off yields a discarded value for malformed text; the check below
    // turns that into an error reply and the connection stays open.
    Json request = Json::parse(beast::buffers_to_string(buffer_.data()), nullptr, false);
    // async_read appends to the buffer, so without this the next message would be parsed together
    // with this one.
    buffer_.consume(buffer_.size());
    if (request.is_discarded() || !request.is_object()) {
      send(R"({"id":null,"error":"request must be a JSON object","code":"invalid_argument"})");
    } else {
      // A weak pointer, so a long command does not keep the session of a closed connection alive;
      // its reply is then dropped.
      std::weak_ptr<BridgeSession> weak = shared_from_this();
      auto executor = ws_.get_executor();
      // The runner may call back from a worker thread. Both callbacks therefore only post to the
      // session's strand, the one place where queue_, held_ and streaming_ are touched. The first
      // delivers a whole reply, the second one part at a time.
      state_->runner.submit(
          std::move(request),
          [weak, executor](std::string text) {
            net::post(executor, [weak, text = std::move(text)]() mutable {
              if (auto self = weak.lock()) self->send(std::move(text));
            });
          },
          [weak, executor](std::string text, bool last) {
            net::post(executor, [weak, text = std::move(text), last]() mutable {
              if (auto self = weak.lock()) self->send_part(std::move(text), last);
            });
          });
    }
    do_read();
  }

  // A whole reply. While a reply in parts is under way, others wait until
  // its last part: the frames of one message cannot be interleaved.
  void send(std::string text) {
    if (streaming_) {
      held_.push_back(std::move(text));
      return;
    }
    queue(Out{std::move(text), Out::kWhole});
  }

  // One part of a long reply (the core's stream), in order.
  void send_part(std::string text, bool last) {
    // Cleared by the last part before the held replies are queued. If reply 2 comes between the
    // parts 1a and 1b (last), the queue receives 1a, 1b, 2.
    streaming_ = !last;
    queue(Out{std::move(text), last ? Out::kLast : Out::kPart});
    if (last) {
      for (std::string& held : held_) queue(Out{std::move(held), Out::kWhole});
      held_.clear();
    }
  }

  void queue(Out out) {
    if (closing_) return;
    // The entry being written counts too, and so does each part of a long reply. With 4096 entries
    // waiting, the next one is dropped and starts the close; closing_ then discards whatever
    // follows.
    if (queue_.size() >= kMaxQueuedReplies) {
      std::cerr << "[host] bridge: " << kMaxQueuedReplies << " replies unread by the page; closing its connection\n";
      closing_ = true;
      ws_.async_close(websocket::close_code::policy_error, [self = shared_from_this()](beast::error_code) {});
      return;
    }
    queue_.push_back(std::move(out));
    // A size of 1 means no write was under way. Otherwise on_write goes on to this entry, as the
    // stream allows only one write at a time.
    if (queue_.size() == 1) do_write();
  }

  void do_write() {
    // The write uses this text in place. push_back on a deque leaves references to its elements
    // valid, and the entry is popped only in on_write.
    const Out& out = queue_.front();
    auto done = beast::bind_front_handler(&BridgeSession::on_write, shared_from_this());
    // The type of a message in parts is taken at its first frame; the others continue it.
    ws_.text(true);
    if (out.kind == Out::kWhole) {
      ws_.async_write(net::buffer(out.text), std::move(done));
    } else {
      // The first argument marks the final frame: false leaves the message open for the next part,
      // true ends it. A reply with a single, last part is thus a complete message.
      ws_.async_write_some(out.kind == Out::kLast, net::buffer(out.text), std::move(done));
    }
  }

  void on_write(beast::error_code ec, std::size_t) {
    // The failed entry stays at the front, so the queue never returns to size 1 and no further
    // write is started.
    if (ec) return fail(ec, "bridge write");
    queue_.pop_front();
    if (!queue_.empty()) do_write();
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::shared_ptr<Server::State> state_;
  std::deque<Out> queue_;
  // Whole replies that came while a reply in parts was under way.
  std::deque<std::string> held_;
  bool streaming_ = false;
  bool closing_ = false;
};

// Handles one request at a time: the next read starts only after the response is written, which
// keeps responses in request order.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, std::shared_ptr<Server::State> state)
      : stream_(std::move(socket)), state_(std::move(state)) {}

  void run() {
    // run() is called from the accept handler, so this moves the work onto the connection's own
    // strand.
    net::dispatch(stream_.get_executor(), beast::bind_front_handler(&HttpSession::do_read, shared_from_this()));
  }

 private:
  void do_read() {
    // A parser serves a single message, hence a new one per request. buffer_ is kept, since it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(64 * 1024);
    // The limit covers waiting for the request, reading it and writing the response; it is set
    // anew for each request on a kept connection.
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec) return fail(ec, "http read");
    auto request = parser_->release();

    // Comes before any routing, so it holds for UI files, received images and the bridge alike. It
    // compares with the bound port, not the configured one.
    if (!host_allowed(sv(request[http::field::host]), state_->port)) return refuse(request, http::status::forbidden);

    if (websocket::is_upgrade(request)) {
      if (request.target() != "/bridge") return refuse(request, http::status::not_found);
      // Browsers let a page open a WebSocket to another origin, so the origin has to be compared
      // here. The token arrives in the subprotocol header because a page's WebSocket API can set
      // no other header.
      if (!origin_allowed(sv(request[http::field::origin]), state_->allowed_origins)) {
        return refuse(request, http::status::forbidden);
      }
      if (!token_offered(sv(request[http::field::sec_websocket_protocol]), state_->config.token)) {
        return refuse(request, http::status::unauthorized);
      }
      // The WebSocket stream keeps its own timeouts, set in BridgeSession::run. After
      // release_socket this session has no connection left and ends on return, as no handler holds
      // it any more.
      stream_.expires_never();
      std::make_shared<BridgeSession>(stream_.release_socket(), state_)->run(std::move(request));
      return;
    }
    serve(request);
  }

  template <typename Request>
  void refuse(const Request& request, http::status status) {
    write(std::make_shared<http::response<http::string_body>>(
        plain_response(status, request.version(), std::string(http::obsolete_reason(status)) + "\n")));
  }

  void serve(const http::request<http::string_body>& request) {
    // With no received list, such a path goes to serve_ui like any other. The prefix test is what
    // serve_received relies on when it cuts out the token.
    if (state_->config.received != nullptr && sv(request.target()).starts_with("/received/")) {
      return write(
          std::make_shared<http::response<http::string_body>>(serve_received(*state_->config.received, request)));
    }
    write(std::make_shared<http::response<http::string_body>>(serve_ui(state_->config.ui, request, state_->csp)));
  }

  void write(const std::shared_ptr<http::response<http::string_body>>& res) {
    // async_write only refers to the response, so the handler holds res until the write is done.
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec) return fail(ec, "http write");
      if (!res->keep_alive()) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->do_read();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<Server::State> state_;
};

// Accepts with accept4 rather than the acceptor's own accept, which leaves
// the new socket inheritable by every program started later (the window,
// the dialog, a relaunched host).
void do_accept(const std::shared_ptr<Server::State>& state) {
  state->acceptor.async_wait(tcp::acceptor::wait_read, [state](beast::error_code ec) {
    if (ec) {
      fail(ec, "accept");
      // Closing the acceptor in stop() cancels the wait, which ends the loop here and lets go of
      // the state.
      if (ec == net::error::operation_aborted || !state->acceptor.is_open()) return;
      return do_accept(state);
    }
    const int fd = ::accept4(state->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // These mean that the pending connection has gone or the call was interrupted; the loop
      // simply waits again.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        fail(beast::error_code(errno, boost::system::system_category()), "accept");
      }
      return do_accept(state);
    }
    tcp::socket socket(net::make_strand(state->acceptor.get_executor()));
    // On success the socket owns fd and closes it; on failure fd is still ours, hence the close
    // below.
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      fail(ec, "accept");
    } else {
      // Replies are small and each one is awaited: without this, Nagle's algorithm holds
      // a reply back until the page acknowledges the previous one (tens of milliseconds).
      beast::error_code nodelay_ec;
      // A failure here is ignored: the connection still works, only with slower replies.
      socket.set_option(tcp::no_delay(true), nodelay_ec);
      std::make_shared<HttpSession>(std::move(socket), state)->run();
    }
    do_accept(state);
  });
}

}  // namespace

// Each step runs only if those before it succeeded, so ec keeps the first error for the message.
// Once assigned, the descriptor is closed with the acceptor when state goes away.
Result<std::unique_ptr<Server>> Server::start(net::io_context& io, ServerConfig config, CommandRunner& runner) {
  auto state = std::make_shared<State>(io, std::move(config), runner);
  beast::error_code ec;
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), state->config.port);
  // Opened by hand for the same reason as in do_accept: a relaunched host
  // that inherited this socket could not bind a fixed port again.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
  } else {
    state->acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) ::close(fd);
  }
  // do_accept calls accept4 directly; on a blocking socket it would hang if the connection
  // vanished after the wait.
  if (!ec) state->acceptor.native_non_blocking(true, ec);
  // Has to come before bind; it lets a fixed port be bound again while old connections on it are
  // still in TIME_WAIT.
  if (!ec) state->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return err("failed to listen on 127.0.0.1:" + std::to_string(state->config.port) + ": " + ec.message());
  state->port = state->acceptor.local_endpoint().port();
  const std::string port = std::to_string(state->port);
  state->allowed_origins = {"http://127.0.0.1:" + port, "http://localhost:" + port};
  for (const auto& o : state->config.extra_origins) state->allowed_origins.push_back(o);
  state->csp = content_policy(state->port, state->config.extra_connect);
  // Comes last, since sessions read the port, origins and policy without a lock.
  do_accept(state);
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return state_->port; }

// Only posts the close, which happens once the io_context runs it; the captured state outlives the
// Server until then. Sessions already open are not closed. A second call, such as the destructor's
// after an explicit stop, does no harm.
void Server::stop() {
  net::post(state_->acceptor.get_executor(), [state = state_] {
    beast::error_code ignored;
    state->acceptor.close(ignored);
  });
}

}  // namespace tarnwick::host
