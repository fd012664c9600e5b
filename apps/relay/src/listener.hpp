// Accepts TCP connections and starts an HTTP session on each, on its own strand.
#pragma once
#include <memory>
#include <optional>

#include "net.hpp"
#include "server_context.hpp"

namespace relay {

class listener : public std::enable_shared_from_this<listener> {
 public:
  // Throws boost::system::system_error when the address cannot be bound.
  listener(net::io_context& ioc, ssl::context* tls, server_context ctx, tcp::endpoint endpoint);
  tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }
  void run();
  void stop();

 private:
  void do_accept();
  void on_accept(beast::error_code ec, tcp::socket socket);

  net::io_context& ioc_;
  ssl::context* tls_;
  server_context ctx_;
  tcp::acceptor acceptor_;
  std::chrono::steady_clock::time_point next_full_warning_{};
};

}  // namespace relay
