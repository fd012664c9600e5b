/*
 * Downloads one body over HTTP or HTTPS by running Asio's asynchronous operations one at a time on
 * the calling thread. fetch loops over the hops: parse_url checks the URL, get_once resolves,
 * connects and, for https, does the handshake, then exchange sends the request and reads the
 * reply. A redirect goes through resolve_location back to parse_url. Every hop has its own
 * io_context, connection and Deadline, so the total time starts anew with each one.
 */
#include "host/fetch.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <optional>
#include <vector>

#include "files/app.h"

namespace tarnwick::host {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kMaxHeaderBytes = 16U * 1024U;

bool is_loopback_host(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return out;
}

// The host goes into the Host header, so no space or line break may get through.
bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// A colon in the host can only mean an IPv6 literal here, whose brackets parse_url took off: host
// "::1" with port "8080" gives "[::1]:8080".
std::string host_header(const Url& url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.port != (url.tls ? "443" : "80")) host += ":" + url.port;
  return host;
}

std::string origin(const Url& url) { return (url.tls ? "https://" : "http://") + host_header(url); }

// The next URL after a redirect to `location` from `base`.
std::string resolve_location(const Url& base, std::string_view location) {
  const auto scheme_end = location.find("://");
  if (scheme_end != std::string_view::npos && location.find('/') > scheme_end) return std::string(location);
  if (location.substr(0, 2) == "//") return (base.tls ? "https:" : "http:") + std::string(location);
  if (!location.empty() && location.front() == '/') return origin(base) + std::string(location);
  // The query is cut first, since it may hold slashes. From target "/a/b?x=1/2", location "c"
  // leads to "/a/c".
  const std::string path = base.target.substr(0, base.target.find('?'));
  return origin(base) + path.substr(0, path.rfind('/') + 1) + std::string(location);
}

// How long the next network step may take.
class Deadline {
 public:
  explicit Deadline(const FetchLimits& limits) : idle_(limits.idle), end_(Clock::now() + limits.total) {}
  // With 30 s idle and 120 s total, a step starting at 10 s gets 30 s and one at 100 s gets 20 s.
  // Past the end it gets zero, so the step times out at once.
  Clock::duration next() const {
    const Clock::duration left = end_ - Clock::now();
    return std::clamp<Clock::duration>(left, Clock::duration::zero(), idle_);
  }

 private:
  Clock::duration idle_;
  Clock::time_point end_;
};

// Every step starts one asynchronous operation on a private io_context and
// runs it to completion; the stream's own timer bounds it.
void run(net::io_context& ioc) {
  // An io_context that ran out of work stays stopped; without the restart, run() would return
  // before the new operation finished.
  ioc.restart();
  ioc.run();
}

std::string describe(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return "timed out";
  return ec.message();
}

struct Response {
  unsigned status = 0;
  std::string location;
  std::string body;
};

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

template <class Stream>
Result<Response> exchange(net::io_context& ioc, Stream& stream, const Url& url, const FetchLimits& limits,
                          const Deadline& deadline) {
  auto& socket = beast::get_lowest_layer(stream);
  beast::error_code ec;
  const auto done = [&ec](beast::error_code e, std::size_t) { ec = e; };

  http::request<http::empty_body> request{http::verb::get, url.target, 11};
  request.set(http::field::host, host_header(url));
  request.set(http::field::user_agent, std::string(kProductName) + "/" + kVersion);
  request.set(http::field::connection, "close");
  socket.expires_after(deadline.next());
  http::async_write(stream, request, done);
  run(ioc);
  if (ec) return err("sending the request failed: " + describe(ec));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(kMaxHeaderBytes);
  // A Content-Length over the limit already fails the header read; a body without one is counted
  // as it arrives, so both reads test for body_limit.
  parser.body_limit(limits.max_bytes);
  socket.expires_after(deadline.next());
  http::async_read_header(stream, buffer, parser, done);
  run(ioc);
  if (ec == http::error::body_limit) return err("larger than " + std::to_string(limits.max_bytes) + " bytes");
  if (ec) return err("reading the response failed: " + describe(ec));

  Response response;
  response.status = parser.get().result_int();
  // The redirect's body stays unread, as the connection is dropped. An empty location is passed on
  // for fetch to report.
  if (is_redirect(response.status)) {
    response.location = std::string(parser.get()[http::field::location]);
    return response;
  }
  if (response.status != 200) return err("HTTP status " + std::to_string(response.status));
  while (!parser.is_done()) {
    // Renewed for each read: a server that stalls hits the idle limit, one that trickles data hits
    // the total.
    socket.expires_after(deadline.next());
    http::async_read_some(stream, buffer, parser, done);
    run(ioc);
    if (ec == http::error::body_limit) return err("larger than " + std::to_string(limits.max_bytes) + " bytes");
    if (ec) return err("reading the response failed: " + describe(ec));
  }
  response.body = std::move(parser.get().body());
  return response;
}

Result<Response> get_once(const Url& url, const FetchLimits& limits) {
  const Deadline deadline(limits);
  net::io_context ioc;

  // The resolver has no timer of its own.
  tcp::resolver resolver(ioc);
  beast::error_code ec;
  bool resolved = false;
  tcp::resolver::results_type results;
  resolver.async_resolve(url.host, url.port, [&](beast::error_code e, tcp::resolver::results_type r) {
    ec = e;
    results = std::move(r);
    resolved = true;
  });
  ioc.run_for(deadline.next());
  if (!resolved) {
    // Cancelling still leaves the handler to be called, so it is run to its end while the locals
    // it writes to exist.
    resolver.cancel();
    run(ioc);
    return err("cannot resolve " + url.host + ": timed out");
  }
  if (ec) return err("cannot resolve " + url.host + ": " + ec.message());
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) {
    // parse_url let plain http through by host name; this also holds the resolved addresses to
    // loopback, in case "localhost" points elsewhere.
    if (url.tls || entry.endpoint().address().is_loopback()) endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) return err("cannot resolve " + url.host + ": no usable address");

  // Each address in turn. The socket is opened here, close-on-exec, rather
  // than by Asio, so a program the host starts while a download runs never
  // inherits it.
  const auto connect = [&](beast::tcp_stream& stream) -> Status {
    // One expiry for all addresses together: if the first uses 25 of 30 s, 5 are left for the
    // rest. A timeout therefore ends the loop.
    stream.expires_after(deadline.next());
    for (const auto& endpoint : endpoints) {
      const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
      if (fd < 0) {
        ec.assign(errno, boost::system::system_category());
        continue;
      }
      // Once this succeeds the stream owns the descriptor; only a failed assign leaves it to be
      // closed by hand.
      stream.socket().assign(endpoint.protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      stream.async_connect(endpoint, [&](beast::error_code e) { ec = e; });
      run(ioc);
      if (!ec) return ok_status();
      // A separate code keeps `ec`, the reason to report if this was the last address.
      beast::error_code ignored;
      stream.socket().close(ignored);
      if (ec == beast::error::timeout) break;
    }
    return err("cannot connect to " + host_header(url) + ": " + describe(ec));
  };

  if (!url.tls) {
    beast::tcp_stream stream(ioc);
    TW_TRY(connect(stream));
    return exchange(ioc, stream, url, limits, deadline);
  }

  ssl::context context(ssl::context::tls_client);
  context.set_default_verify_paths(ec);
  if (ec) return err("cannot load the system certificates: " + ec.message());
  // Without this, an OpenSSL client finishes the handshake even when the certificate fails
  // verification.
  context.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, context);
  SSL* handle = stream.native_handle();
  // Parsed as an address only to choose a branch below. Either branch must run before the
  // handshake, which checks the certificate against the name or address set there.
  boost::system::error_code not_an_address;
  net::ip::make_address(url.host, not_an_address);
  if (!not_an_address) {
    // An address literal: no SNI, the certificate must name the address.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), url.host.c_str()) != 1) {
      return err("cannot set up TLS for " + url.host);
    }
  } else if (SSL_set_tlsext_host_name(handle, url.host.c_str()) != 1 || SSL_set1_host(handle, url.host.c_str()) != 1) {
    return err("cannot set up TLS for " + url.host);
  }
  TW_TRY(connect(beast::get_lowest_layer(stream)));
  beast::get_lowest_layer(stream).expires_after(deadline.next());
  stream.async_handshake(ssl::stream_base::client, [&](beast::error_code e) { ec = e; });
  run(ioc);
  if (ec) {
    // Tells a refused certificate apart from other handshake failures and gives its cause.
    const long verified = SSL_get_verify_result(handle);
    if (verified != X509_V_OK) {
      return err("server certificate refused: " + std::string(X509_verify_cert_error_string(verified)));
    }
    return err("TLS handshake failed: " + describe(ec));
  }
  return exchange(ioc, stream, url, limits, deadline);
}

}  // namespace

// Cuts the text from left to right and checks the pieces on the way. Authority "[::1]:8080"
// followed by "?q#top" gives host "::1", port "8080" and target "/?q".
Result<Url> parse_url(std::string_view text) {
  Url url;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return err("invalid URL: no scheme");
  const std::string scheme = lower(text.substr(0, scheme_end));
  if (scheme == "https") {
    url.tls = true;
    url.port = "443";
  } else if (scheme == "http") {
    url.port = "80";
  } else {
    return err("invalid URL: only http and https are supported");
  }
  const std::string_view rest = text.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view path = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) return err("invalid URL: credentials are not supported");

  std::string_view host = authority;
  // Tells "host" from "host:": no port keeps the scheme's default, an empty one is an error.
  std::optional<std::string_view> port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return err("invalid URL: unclosed IPv6 address");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return err("invalid URL: bad host");
    if (!after.empty()) port = after.substr(1);
    boost::system::error_code ec;
    net::ip::make_address_v6(std::string(host), ec);
    if (ec) return err("invalid URL: bad IPv6 address");
  } else {
    const auto colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (!std::all_of(host.begin(), host.end(), is_host_char)) return err("invalid URL: bad host");
  }
  if (host.empty()) return err("invalid URL: no host");
  if (port) {
    // Five digits at most keep stoul within range, and 0 stands for anything malformed; "99999"
    // gets this far and fails the upper bound.
    const bool digits = !port->empty() && port->size() <= 5 &&
                        std::all_of(port->begin(), port->end(), [](char c) { return c >= '0' && c <= '9'; });
    const unsigned long number = digits ? std::stoul(std::string(*port)) : 0;
    if (number == 0 || number > 65535) return err("invalid URL: bad port");
    url.port = std::string(*port);
  }
  url.host = lower(host);

  path = path.substr(0, path.find('#'));
  // The target goes into the request line as it is, where a space or line break would end it
  // early.
  if (std::any_of(path.begin(), path.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return err("invalid URL: bad path");
  }
  url.target = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);

  // Comes after lowering the host, so "LOCALHOST" passes too.
  if (!url.tls && !is_loopback_host(url.host)) return err("plain http is allowed only to the loopback host");
  return url;
}

Result<std::string> fetch(const std::string& url, const FetchLimits& limits) {
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    auto parsed = parse_url(current);
    if (!parsed) return err(current + ": " + parsed.error());
    auto response = get_once(*parsed, limits);
    if (!response) return err(current + ": " + response.error());
    // get_once returns either a 200 or a redirect, so what follows handles redirects only.
    if (response->status == 200) return std::move(response->body);
    if (response->location.empty()) return err(current + ": redirect without a location");
    // Tested after the reply: with a limit of 5, up to six requests go out and the sixth may not
    // redirect again.
    if (redirects == kMaxRedirects) return err(current + ": too many redirects");
    current = resolve_location(*parsed, response->location);
  }
}

}  // namespace tarnwick::host
