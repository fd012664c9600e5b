// One-shot HTTP GET for the updater. HTTPS verifies the server's certificate
// against the system trust store and its host name (SNI is sent). Plain
// HTTP is allowed only to the loopback host, for local test servers.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tarnwick::host {

inline constexpr int kMaxRedirects = 5;

struct Url {
  bool tls = false;
  std::string host;  // lower case; an IPv6 literal without its brackets
  std::string port;
  std::string target;  // path and query, at least "/"
};

// Parses an absolute http:// or https:// URL and applies the transport rule
// above. Errors: "invalid URL: ...", "plain http is allowed only to the
// loopback host".
[[nodiscard]] Result<Url> parse_url(std::string_view text);

struct FetchLimits {
  std::size_t max_bytes = 0;
  // No single network step (resolve, connect, handshake, one read) may take
  // longer than `idle`, nor the whole exchange longer than `total`.
  std::chrono::seconds idle{30};
  std::chrono::seconds total{120};
};

// Fetches `url`, following at most kMaxRedirects redirects (each checked by
// parse_url), and returns the body of the final 200 response. Errors name
// the URL and the cause: unreachable host, certificate refused, timeout,
// a status other than 200, a body over `limits.max_bytes`, too many
// redirects.
[[nodiscard]] Result<std::string> fetch(const std::string& url, const FetchLimits& limits);

}  // namespace tarnwick::host
