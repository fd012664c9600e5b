// Reads HTTP requests on an accepted connection (after the TLS handshake when TLS is on):
// answers GET /health, and hands WebSocket upgrades to a client session, or to a
// federation link for the path ".../federation".
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "client_logic.hpp"
#include "fail.hpp"
#include "federation_logic.hpp"
#include "log.hpp"
#include "net.hpp"
#include "server_context.hpp"
#include "socket_slot.hpp"
#include "websocket_session.hpp"

namespace relay {

// Only the end of the path counts, so a proxy prefix does no harm: "/relay/federation?x=1" is cut
// to "/relay/federation" and matches, "/myfederation" does not, for want of the slash. Without a
// '?', find gives npos and substr keeps the whole target.
inline bool is_federation_target(beast::string_view target) {
  const auto q = target.find('?');
  const beast::string_view path = target.substr(0, q);
  constexpr beast::string_view suffix = "/federation";
  return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
}

// Each pending operation holds a shared_ptr to the session, so it must be created by make_shared
// and it ends when a handler starts nothing new. A request goes through do_read, on_read and
// respond, which comes back to do_read while the connection is kept alive; an upgrade leaves that
// loop for good.
template <class Stream>
class http_session : public std::enable_shared_from_this<http_session<Stream>> {
 public:
  http_session(Stream&& stream, server_context ctx, socket_slot slot, std::string remote)
      : stream_(std::move(stream)), ctx_(ctx), slot_(std::move(slot)), remote_(std::move(remote)) {}

  // Called from the accepting thread; the dispatch moves the work to the stream's own strand,
  // where the handlers then run one at a time.
  void run() {
    net::dispatch(stream_.get_executor(), beast::bind_front_handler(&http_session::start, this->shared_from_this()));
  }

 private:
  void start() {
    if constexpr (is_tls<Stream>) {
      // A peer that connects and never finishes the handshake is dropped after 5 seconds.
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
      stream_.async_handshake(ssl::stream_base::server,
                              beast::bind_front_handler(&http_session::on_handshake, this->shared_from_this()));
    } else {
      do_read();
    }
  }

  void on_handshake(beast::error_code ec) {
    if (ec) return fail(ec, "tls handshake");
    do_read();
  }

  void do_read() {
    // A Beast parser reads one message only, so each request on a kept-alive connection gets a new
    // one, with its limits set again.
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    parser_->body_limit(4 * 1024);
    // Short: an idle socket holds a slot of the connection caps until it goes.
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(10));
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&http_session::on_read, this->shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    // The peer closed between two requests, which is a normal end. Other errors, a timeout or an
    // exceeded limit among them, end the session without an answer.
    if (ec == http::error::end_of_stream) return do_shutdown();
    if (ec) return fail(ec, "http read");
    if (websocket::is_upgrade(parser_->get())) return upgrade(parser_->release());
    respond(parser_->release());
  }

  // Moves the stream and the slot into the WebSocket session, so the socket stays counted without
  // a gap; this session must not touch stream_ afterwards. The request goes along because the
  // handshake has already been read from the socket.
  void upgrade(http::request<http::string_body> req) {
    auto& st = ctx_.state;
    websocket::stream<Stream> ws(std::move(stream_));
    if (is_federation_target(req.target())) {
      auto s = std::make_shared<websocket_session<Stream, federation_logic>>(std::move(ws), st, std::move(slot_),
                                                                             ctx_.key, federation_logic::role::acceptor,
                                                                             st.next_id(), std::string(), remote_);
      s->run_accept(std::move(req));
    } else {
      auto s = std::make_shared<websocket_session<Stream, client_logic>>(std::move(ws), st, std::move(slot_),
                                                                         st.next_id(), remote_, ctx_.mailboxes);
      s->run_accept(std::move(req));
    }
  }

  void respond(http::request<http::string_body> req) {
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    res.set(http::field::server, "tarnwick-relay");
    // The UI's origin (the application's web view) reads /health across origins.
    res.set(http::field::access_control_allow_origin, "*");
    const auto q = req.target().find('?');
    const beast::string_view path = req.target().substr(0, q);
    // Answered for every path, before the path is looked at, so a preflight never gets a 404.
    if (req.method() == http::verb::options) {
      res.result(http::status::no_content);
      res.set(http::field::access_control_allow_methods, "GET, OPTIONS");
      res.set(http::field::access_control_allow_headers, "*");
      res.set(http::field::access_control_max_age, "86400");
    } else if ((req.method() == http::verb::get || req.method() == http::verb::head) && path == "/health") {
      res.result(http::status::ok);
      res.set(http::field::content_type, "application/json");
      res.set(http::field::cache_control, "no-store");
      res.body() = ctx_.state.health().dump();
    } else if (req.method() == http::verb::get && path == "/") {
      res.result(http::status::ok);
      res.set(http::field::content_type, "text/plain");
      res.body() = std::string("tarnwick-relay ") + TARNWICK_VERSION + "\n";
    } else {
      res.result(http::status::not_found);
      res.set(http::field::content_type, "text/plain");
      res.body() = "not found\n";
    }
    // HEAD announces the length GET would have sent but carries no body, so the length is set
    // before the body is cleared.
    if (req.method() == http::verb::head) {
      res.content_length(res.body().size());
      res.body().clear();
    } else {
      res.prepare_payload();
    }
    // async_write keeps only a reference to the response, so the handler shares its ownership
    // until the write is done.
    auto sp = std::make_shared<http::response<http::string_body>>(std::move(res));
    http::async_write(stream_, *sp, [self = this->shared_from_this(), sp](beast::error_code ec, std::size_t) {
      if (ec) return fail(ec, "http write");
      if (!sp->keep_alive()) return self->do_shutdown();
      // The next read starts only after this write, so pipelined requests are answered one by one
      // and in order.
      self->do_read();
    });
  }

  void do_shutdown() {
    if constexpr (is_tls<Stream>) {
      // Bounds the wait for the peer's own TLS close message.
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    } else {
      beast::error_code ec;
      // Closes the sending side only, so the response already written still reaches the peer; the
      // error is ignored because the session ends here anyway.
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  Stream stream_;
  // Outlives a single request: a read may already have taken in the start of the next one.
  beast::flat_buffer buffer_;
  server_context ctx_;
  socket_slot slot_;
  std::string remote_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

// Compiled once each, in http_session.cpp.
extern template class http_session<plain_stream>;
extern template class http_session<tls_stream>;

}  // namespace relay
