// Who may use the loopback UI server. The server listens on 127.0.0.1 only,
// but any local process and any web page in any browser can reach it, so:
// - every request must name the server itself in `Host` (DNS rebinding),
// - the bridge's `Origin` must be the server's own (or the development
//   server's while developing),
// - the bridge needs the per-launch token, offered as a WebSocket
//   subprotocol "token.<hex>" beside "tarnwick-bridge".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::host {

inline constexpr std::string_view kBridgeProtocol = "tarnwick-bridge";
inline constexpr std::string_view kTokenProtocolPrefix = "token.";

// A fresh 256-bit token as 64 lower-case hex digits.
std::string generate_token();

// True when `host` is "127.0.0.1:<port>" or "localhost:<port>".
bool host_allowed(std::string_view host, std::uint16_t port);

// True when `origin` is one of `allowed` exactly.
bool origin_allowed(std::string_view origin, const std::vector<std::string>& allowed);

// True when the comma-separated `Sec-WebSocket-Protocol` header offers the
// bridge protocol and a token protocol equal to `token` (compared in
// constant time).
bool token_offered(std::string_view protocols, std::string_view token);

// The content policy sent with every page, its connect-src extended with
// the bridge's own origin and `extra_connect` (the default relay's health
// address, the development server).
std::string content_policy(std::uint16_t port, const std::vector<std::string>& extra_connect);

}  // namespace tarnwick::host
