#include "listener.hpp"

#include "fail.hpp"
#include "http_session.hpp"
#include "log.hpp"

namespace relay {

listener::listener(net::io_context& accept_ioc, net::io_context& ioc, ssl::context* tls, server_context ctx,
                   tcp::endpoint endpoint)
    : ioc_(ioc), tls_(tls), ctx_(ctx), acceptor_(net::make_strand(accept_ioc)) {
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(net::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(net::socket_base::max_listen_connections);
}

void listener::run() { do_accept(); }

void listener::stop() {
  net::post(acceptor_.get_executor(), [self = shared_from_this()] {
    beast::error_code ec;
    self->acceptor_.close(ec);
  });
}

void listener::do_accept() {
  acceptor_.async_accept(net::make_strand(ioc_), beast::bind_front_handler(&listener::on_accept, shared_from_this()));
}

void listener::on_accept(beast::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted) return;
  if (ec) {
    fail(ec, "accept");
    if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space) {
      // Out of file descriptors: pause briefly instead of spinning.
      auto t = std::make_shared<net::steady_timer>(acceptor_.get_executor(), std::chrono::milliseconds(100));
      t->async_wait([self = shared_from_this()](beast::error_code) { self->do_accept(); });
      return;
    }
    return do_accept();
  }
  serve(std::move(socket));
  drain_backlog();
  do_accept();
}

// One completion per accepted socket would take one connection per turn of the I/O threads'
// queue, and that queue grows with the writes of every connection: when thousands connect at
// once while the relay is busy sending them peer lists, the kernel's backlog would fill up
// and the rest would wait for TCP retransmissions, tens of seconds. So each completion also
// takes what else is waiting, up to a bound that keeps the acceptor fair to the others.
void listener::drain_backlog() {
  constexpr int most_per_turn = 256;
  beast::error_code ec;
  acceptor_.non_blocking(true, ec);
  if (ec) return;
  for (int i = 0; i < most_per_turn; ++i) {
    tcp::socket socket(net::make_strand(ioc_));
    acceptor_.accept(socket, ec);
    if (ec) break;  // would_block: nothing more waiting (any other error: the next async accept sees it)
    serve(std::move(socket));
  }
}

void listener::serve(tcp::socket socket) {
  beast::error_code ep_ec;
  const auto ep = socket.remote_endpoint(ep_ec);
  const std::string address = ep_ec ? "?" : ep.address().to_string();
  if (!ctx_.state.try_open_socket(address)) {
    const auto now = ctx_.state.now();
    if (now >= next_full_warning_) {
      const auto& lim = ctx_.state.cfg().lim;
      log::warn("connection cap reached (" + std::to_string(lim.max_connections) + " in all, " +
                std::to_string(lim.max_connections_per_address) + " per address), refusing connections");
      next_full_warning_ = now + std::chrono::seconds(10);
    }
    beast::error_code ignored;
    socket.close(ignored);
    return;
  }
  socket_slot slot(&ctx_.state, address);
  std::string remote = ep_ec ? "?" : address + ":" + std::to_string(ep.port());
  socket.set_option(tcp::no_delay(true), ep_ec);
  if (tls_) {
    std::make_shared<http_session<tls_stream>>(tls_stream(std::move(socket), *tls_), ctx_, std::move(slot),
                                               std::move(remote))
        ->run();
  } else {
    std::make_shared<http_session<plain_stream>>(plain_stream(std::move(socket)), ctx_, std::move(slot),
                                                 std::move(remote))
        ->run();
  }
}

}  // namespace relay
