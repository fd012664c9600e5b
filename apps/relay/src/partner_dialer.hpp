// Keeps an outgoing link to one partner relay: resolve, connect, TLS (for wss://), WebSocket
// handshake on "<path>/federation", then the federation handshake. Retries with back-off
// (1 s doubling up to --partner-retry-max-ms) and stays idle while an accepted link from
// that partner is up.
#pragma once
#include <memory>

#include "config.hpp"
#include "net.hpp"
#include "server_context.hpp"

namespace relay {

class partner_dialer : public std::enable_shared_from_this<partner_dialer> {
 public:
  partner_dialer(net::io_context& ioc, ssl::context& tls, server_context ctx, partner_config partner);
  void run();
  void stop();

 private:
  void attempt();
  void schedule(std::chrono::milliseconds delay);
  void retry_later();
  void on_resolve(beast::error_code ec, tcp::resolver::results_type results);
  void on_connect(beast::error_code ec, tcp::resolver::results_type::endpoint_type ep);
  void on_tls_handshake(beast::error_code ec);
  void on_ws_handshake(beast::error_code ec);
  template <class Stream>
  void start_link(websocket::stream<Stream>&& ws);
  void on_link_end(bool was_up);

  net::strand<net::io_context::executor_type> strand_;
  ssl::context& tls_;
  server_context ctx_;
  partner_config partner_;
  url_parts url_;
  std::string ws_target_;
  tcp::resolver resolver_;
  net::steady_timer timer_;
  std::unique_ptr<websocket::stream<plain_stream>> plain_;
  std::unique_ptr<websocket::stream<tls_stream>> secure_;
  std::chrono::milliseconds backoff_{1000};
  bool stopped_ = false;
  bool have_slot_ = false;
};

}  // namespace relay
