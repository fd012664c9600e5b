// Accepts TCP connections (on a thread apart from the connections' I/O threads) and starts an HTTP
// session on each, on its own strand of the I/O threads.
#pragma once
#include <memory>
#include <optional>

#include "net.hpp"
#include "server_context.hpp"

namespace relay {

class listener : public std::enable_shared_from_this<listener> {
 public:
  // Accepts on `accept_ioc`; the connections run on `ioc`. Throws boost::system::system_error
  // when the address cannot be bound.
  listener(net::io_context& accept_ioc, net::io_context& ioc, ssl::context* tls, server_context ctx,
           tcp::endpoint endpoint);
  tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }
  void run();
  void stop();

 private:
  void do_accept();
  void on_accept(beast::error_code ec, tcp::socket socket);
  // Takes the connections already waiting in the backlog without waiting for a completion each.
  void drain_backlog();
  // Starts an HTTP session on an accepted socket, or closes it when over a connection cap.
  void serve(tcp::socket socket);

  net::io_context& ioc_;
  ssl::context* tls_;
  server_context ctx_;
  tcp::acceptor acceptor_;
  std::chrono::steady_clock::time_point next_full_warning_{};
};

}  // namespace relay
