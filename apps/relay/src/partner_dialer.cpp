/*
 * Keeps one outgoing link to a configured partner alive: resolve, connect, TLS handshake if the
 * URL asks for it, WebSocket handshake, then a federation session that takes over the stream. A
 * failed step goes through retry_later, which frees the connection slot and schedules another
 * attempt after a growing delay. When the session ends, on_link_end schedules the next one. The
 * steps run on one strand, which guards the stop flag, the back-off and the slot flag without a
 * lock.
 */
#include "partner_dialer.hpp"

#include "fail.hpp"
#include "federation_logic.hpp"
#include "log.hpp"
#include "socket_slot.hpp"
#include "websocket_session.hpp"

namespace relay {

partner_dialer::partner_dialer(net::io_context& ioc, ssl::context& tls, server_context ctx, partner_config partner)
    : strand_(net::make_strand(ioc)),
      tls_(tls),
      ctx_(ctx),
      partner_(std::move(partner)),
      resolver_(strand_),
      timer_(strand_) {
  split_url(partner_.url, url_);
  // Drops the query and trailing slashes before adding the suffix: "/base/?x=1" becomes
  // "/base/federation", and "/" becomes "/federation".
  std::string path = url_.target.substr(0, url_.target.find('?'));
  while (!path.empty() && path.back() == '/') path.pop_back();
  ws_target_ = path + "/federation";
}

void partner_dialer::run() {
  net::dispatch(strand_, [self = shared_from_this()] { self->attempt(); });
}

// Cancels just the timer and the resolver. A connect or handshake under way runs on to its
// handler, so later steps test stopped_ themselves. A link already started is not closed from
// here.
void partner_dialer::stop() {
  net::dispatch(strand_, [self = shared_from_this()] {
    self->stopped_ = true;
    self->timer_.cancel();
    self->resolver_.cancel();
  });
}

// Setting a new expiry cancels an earlier wait, whose handler then sees an error and does not
// dial, so two waits never both lead to an attempt.
void partner_dialer::schedule(std::chrono::milliseconds delay) {
  if (stopped_) return;
  timer_.expires_after(delay);
  timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->attempt();
  });
}

// Clean-up for a failure before the session exists. have_slot_ makes sure the slot is given back
// once and only if taken. The current delay is used before it doubles: from 1000 ms the waits are
// 1 s, 2 s, 4 s, up to partner_retry_max.
void partner_dialer::retry_later() {
  plain_.reset();
  secure_.reset();
  if (have_slot_) ctx_.state.socket_closed();
  have_slot_ = false;
  schedule(backoff_);
  backoff_ = std::min(backoff_ * 2, ctx_.state.cfg().time.partner_retry_max);
}

void partner_dialer::attempt() {
  // Needed besides the timer's cancel: a wait that had already expired still runs its handler.
  if (stopped_) return;
  if (ctx_.state.partner_active(partner_.public_key)) {
    // The partner dialled us; look again later.
    backoff_ = std::chrono::milliseconds(1000);
    return schedule(ctx_.state.cfg().time.partner_retry_max);
  }
  // Outgoing links count as open sockets too. When refused, no slot is held, so this schedules
  // directly and leaves the back-off as it is.
  if (!ctx_.state.try_open_socket()) return schedule(backoff_);
  have_slot_ = true;
  log::debug("dialling partner " + partner_.url);
  resolver_.async_resolve(url_.host, url_.port,
                          beast::bind_front_handler(&partner_dialer::on_resolve, shared_from_this()));
}

void partner_dialer::on_resolve(beast::error_code ec, tcp::resolver::results_type results) {
  if (ec) {
    log::warn("partner " + partner_.url + ": cannot resolve: " + ec.message());
    return retry_later();
  }
  // Exactly one of secure_ and plain_ is set from here on, and later steps choose their path by
  // testing secure_.
  if (url_.tls) {
    secure_ = std::make_unique<websocket::stream<tls_stream>>(strand_, tls_);
    auto& tcp_layer = beast::get_lowest_layer(*secure_);
    tcp_layer.expires_after(std::chrono::seconds(10));
    tcp_layer.async_connect(results, beast::bind_front_handler(&partner_dialer::on_connect, shared_from_this()));
  } else {
    plain_ = std::make_unique<websocket::stream<plain_stream>>(strand_);
    auto& tcp_layer = beast::get_lowest_layer(*plain_);
    tcp_layer.expires_after(std::chrono::seconds(10));
    tcp_layer.async_connect(results, beast::bind_front_handler(&partner_dialer::on_connect, shared_from_this()));
  }
}

void partner_dialer::on_connect(beast::error_code ec, tcp::resolver::results_type::endpoint_type) {
  if (ec) {
    log::warn("partner " + partner_.url + ": cannot connect: " + ec.message());
    return retry_later();
  }
  if (secure_) {
    auto& ssl_layer = secure_->next_layer();
    // The server name has to be set before the handshake, since it travels in the client's first
    // message and lets a host with several certificates pick the right one.
    if (!SSL_set_tlsext_host_name(ssl_layer.native_handle(), url_.host.c_str())) {
      log::warn("partner " + partner_.url + ": cannot set TLS server name");
      return retry_later();
    }
    if (ctx_.state.cfg().partner_tls_verify) {
      ssl_layer.set_verify_mode(ssl::verify_peer);
      // verify_peer checks the certificate chain; this callback also ties the certificate to the
      // host in the URL.
      ssl_layer.set_verify_callback(ssl::host_name_verification(url_.host));
    } else {
      ssl_layer.set_verify_mode(ssl::verify_none);
    }
    ssl_layer.async_handshake(ssl::stream_base::client,
                              beast::bind_front_handler(&partner_dialer::on_tls_handshake, shared_from_this()));
  } else {
    // Without TLS there is nothing to negotiate, so this goes straight on with a success code.
    on_tls_handshake({});
  }
}

void partner_dialer::on_tls_handshake(beast::error_code ec) {
  if (ec) {
    log::warn("partner " + partner_.url + ": TLS handshake failed: " + ec.message());
    return retry_later();
  }
  const std::string host = url_.host + ":" + url_.port;
  auto decorate = [] {
    return websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(http::field::user_agent, "tarnwick-relay"); });
  };
  if (secure_) {
    // Gives the WebSocket handshake its own 10 seconds instead of what the connect and TLS steps
    // left over.
    beast::get_lowest_layer(*secure_).expires_after(std::chrono::seconds(10));
    secure_->set_option(decorate());
    secure_->async_handshake(host, ws_target_,
                             beast::bind_front_handler(&partner_dialer::on_ws_handshake, shared_from_this()));
  } else {
    plain_->set_option(decorate());
    plain_->async_handshake(host, ws_target_,
                            beast::bind_front_handler(&partner_dialer::on_ws_handshake, shared_from_this()));
  }
}

void partner_dialer::on_ws_handshake(beast::error_code ec) {
  if (ec) {
    log::warn("partner " + partner_.url + ": WebSocket handshake failed: " + ec.message());
    return retry_later();
  }
  // stop may have come during the handshake. retry_later then still frees the stream and the slot,
  // while schedule does nothing.
  if (stopped_) return retry_later();
  if (secure_)
    start_link(std::move(*secure_));
  else
    start_link(std::move(*plain_));
  plain_.reset();
  secure_.reset();
}

// Hands the stream and the slot to the session; clearing have_slot_ keeps retry_later from
// releasing that slot a second time. The end callback holds a reference to this dialer and posts
// to the strand, because the back-off may only be touched there.
template <class Stream>
void partner_dialer::start_link(websocket::stream<Stream>&& ws) {
  auto& st = ctx_.state;
  have_slot_ = false;  // the session holds it now
  auto s = std::make_shared<websocket_session<Stream, federation_logic>>(std::move(ws), st, socket_slot(&st), ctx_.key,
                                                                         federation_logic::role::dialer, st.next_id(),
                                                                         partner_.public_key, partner_.url);
  s->on_end([self = shared_from_this()](bool was_up) {
    net::post(self->strand_, [self, was_up] { self->on_link_end(was_up); });
  });
  s->run_open();
}

// A link that authenticated restarts the delay at 1 second. One that ended earlier waits the
// current delay and doubles it for next time, so a partner that accepts connections but fails
// authentication is not dialled in a tight loop.
void partner_dialer::on_link_end(bool was_up) {
  if (was_up)
    backoff_ = std::chrono::milliseconds(1000);
  else
    log::warn("partner " + partner_.url + ": link ended before authentication");
  schedule(backoff_);
  if (!was_up) backoff_ = std::min(backoff_ * 2, ctx_.state.cfg().time.partner_retry_max);
}

}  // namespace relay
