// The loopback UI server: serves the UI files (ui_files.h) and carries the
// command bridge over a WebSocket at /bridge. Listens on 127.0.0.1 only.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "files/incoming.h"
#include "host/runner.h"
#include "host/ui_files.h"
#include "util/result.h"

namespace tarnwick::host {

struct ServerConfig {
  std::uint16_t port = 0;  // 0: any free port
  UiFiles ui;
  std::string token;
  // Origins besides the server's own that may open the bridge (the
  // development server while developing).
  std::vector<std::string> extra_origins;
  // Extra connect-src entries for the content policy.
  std::vector<std::string> extra_connect;
  // Received images shown at /received/<token>; none: that path is not served.
  const files::ReceivedFiles* received = nullptr;
};

// The answer to GET /received/<token>: the listed image while it is still
// the file that was saved (same device and inode, a regular file reached
// without a link, at most kMaxPreviewBytes), else 404.
inline constexpr std::uint64_t kMaxPreviewBytes = 64U << 20U;
boost::beast::http::response<boost::beast::http::string_body> serve_received(
    const files::ReceivedFiles& received, const boost::beast::http::request<boost::beast::http::string_body>& request);

class Server {
 public:
  // Binds 127.0.0.1:<port>. On error returns the system's text.
  static Result<std::unique_ptr<Server>> start(boost::asio::io_context& io, ServerConfig config, CommandRunner& runner);
  ~Server();
  std::uint16_t port() const;
  void stop();

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::host
