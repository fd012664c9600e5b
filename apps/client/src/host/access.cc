/*
 * Makes the per-launch token and decides, by plain text comparison, whether a request's Host,
 * Origin and offered subprotocols are acceptable; it also builds the page's content policy. The
 * functions keep no state, so the caller must hold the token and pass it in for each check.
 */
#include "host/access.h"

#include <sodium.h>

#include <array>

#include "util/hex.h"

namespace tarnwick::host {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string generate_token() {
  std::array<std::uint8_t, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string token = to_hex(bytes);
  // Wipes the raw bytes with a call the compiler may not drop, as it might a plain memset; the
  // returned string still holds the token.
  sodium_memzero(bytes.data(), bytes.size());
  return token;
}

bool host_allowed(std::string_view host, std::uint16_t port) {
  // The port is part of the comparison, so a host without one is refused, and so is "LOCALHOST".
  const std::string suffix = ":" + std::to_string(port);
  return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

bool origin_allowed(std::string_view origin, const std::vector<std::string>& allowed) {
  for (const auto& a : allowed) {
    if (origin == a) return true;
  }
  return false;
}

// Items may come in either order and the flags are kept across the loop; both must be set at the
// end.
bool token_offered(std::string_view protocols, std::string_view token) {
  bool bridge = false;
  bool token_ok = false;
  while (!protocols.empty()) {
    const auto comma = protocols.find(',');
    const std::string_view item = trim(protocols.substr(0, comma));
    protocols = comma == std::string_view::npos ? std::string_view{} : protocols.substr(comma + 1);
    if (item == kBridgeProtocol) {
      bridge = true;
    } else if (item.substr(0, kTokenProtocolPrefix.size()) == kTokenProtocolPrefix) {
      const std::string_view offered = item.substr(kTokenProtocolPrefix.size());
      // sodium_memcmp reads token.size() bytes from both sides, so the lengths must match first.
      // An empty token is refused, or a bare "token." would equal it.
      if (offered.size() == token.size() && !token.empty() &&
          sodium_memcmp(offered.data(), token.data(), token.size()) == 0) {
        token_ok = true;
      }
    }
  }
  return bridge && token_ok;
}

std::string content_policy(std::uint16_t port, const std::vector<std::string>& extra_connect) {
  // Images come from the program itself only: the globe's earth texture
  // ships with it, so no image host learns who opens the window.
  const std::string self_ws = "ws://127.0.0.1:" + std::to_string(port);
  std::string connect = "'self' ws://localhost:* ws://127.0.0.1:* wss: " + self_ws;
  for (const auto& extra : extra_connect) connect += " " + extra;
  return std::string("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; ") +
         "img-src 'self' data: blob:; connect-src " + connect +
         "; font-src 'self' data:; worker-src 'self' blob:"
         // No other page may frame ours, and neither an injected <base> nor
         // a form can send anything elsewhere.
         "; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
}

}  // namespace tarnwick::host
