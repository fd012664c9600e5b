/*
 * Tests URL parsing with tables of accepted and refused texts, then runs real downloads against an
 * HTTPS server inside the test process. Certificates are generated in memory, and the one to be
 * trusted is written to a temporary PEM file that OpenSSL's environment variables point to. The
 * client runs on the test thread and the server on its own, so both ends of a connection are
 * descriptors of the same process. The close-on-exec test depends on that to inspect the client's
 * socket from the server side.
 */
#include "host/fetch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "test_support.h"

namespace tarnwick::host {
namespace {

// Covers defaults and normalisation: the default port for each scheme, lowercased scheme and host,
// a dropped fragment, IPv6 without brackets, and a slash added before a bare query.
TEST(UpdaterUrl, ParsesAllowedUrls) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
  };
  const Case cases[] = {
      {"https://updates.example", true, "updates.example", "443", "/"},
      {"HTTPS://Updates.Example:8443/releases/latest.json?x=1#frag", true, "updates.example", "8443",
       "/releases/latest.json?x=1"},
      {"https://[2001:db8::1]/a", true, "2001:db8::1", "443", "/a"},
      {"http://127.0.0.1:4000/releases/latest.json", false, "127.0.0.1", "4000", "/releases/latest.json"},
      {"http://localhost/x", false, "localhost", "80", "/x"},
      {"http://[::1]:81?q", false, "::1", "81", "/?q"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.url);
    // Must be an assertion that stops the test, since the checks below read the parsed value.
    ASSERT_TRUE(url.ok()) << c.url << ": " << url.error();
    EXPECT_EQ(url->tls, c.tls) << c.url;
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->target, c.target) << c.url;
  }
}

TEST(UpdaterUrl, RefusesOtherUrls) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://updates.example/releases/latest.json", "plain http is allowed only to the loopback host"},
      {"http://192.0.2.1/", "plain http is allowed only to the loopback host"},
      {"http://127.0.0.2/", "plain http is allowed only to the loopback host"},
      {"http://localhost.evil.example/", "plain http is allowed only to the loopback host"},
      {"ftp://updates.example/", "invalid URL: only http and https are supported"},
      {"updates.example/releases", "invalid URL: no scheme"},
      {"https://user:pw@updates.example/", "invalid URL: credentials are not supported"},
      {"https:///path", "invalid URL: no host"},
      {"https://updates.example:0/", "invalid URL: bad port"},
      {"https://updates.example:65536/", "invalid URL: bad port"},
      {"https://updates.example:/", "invalid URL: bad port"},
      {"https://updates.example:44a/", "invalid URL: bad port"},
      {"https://[::1/", "invalid URL: unclosed IPv6 address"},
      {"https://[nope]/", "invalid URL: bad IPv6 address"},
      {"https://up dates.example/", "invalid URL: bad host"},
      {"https://updates.example/a b", "invalid URL: bad path"},
      {"https://updates.example/a\r\nX-Injected: 1", "invalid URL: bad path"},
  };
  for (const auto& [text, error] : cases) {
    auto url = parse_url(text);
    ASSERT_FALSE(url.ok()) << text;
    // Comparing the exact text ensures that a URL is refused for the intended reason and not by an
    // earlier check.
    EXPECT_EQ(url.error(), error) << text;
  }
}

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// Lets unique_ptr release OpenSSL objects, which need their own free functions instead of delete.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};

// A self-signed certificate naming `names` (subjectAltName syntax).
struct TestCertificate {
  // The private key stays in memory for the server; write_pem stores only the certificate.
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  std::unique_ptr<X509, CertFree> cert;

  explicit TestCertificate(const char* names) {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    cert.reset(X509_new());
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions
    // such as subjectAltName.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Validity runs from one minute ago to one hour ahead, in seconds relative to now, so a
    // certificate made just before the handshake is already valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test server"), -1, -1,
                               0);
    // Issuer equals subject and the certificate's own key signs it, so a client accepts it only
    // when this very certificate is in its trust store.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is passed as both issuer and subject, in keeping with its being self-signed.
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, names);
    X509_add_ext(cert.get(), san, -1);
    // X509_add_ext stores a copy, so the original still has to be freed here.
    X509_EXTENSION_free(san);
    // Signing comes last because the signature covers all the fields set above; a later change
    // would invalidate it.
    X509_sign(cert.get(), key.get(), EVP_sha256());
  }

  void write_pem(const std::filesystem::path& path) const {
    FILE* file = std::fopen(path.c_str(), "w");
    // This stops only write_pem, not the calling test.
    ASSERT_NE(file, nullptr);
    PEM_write_X509(file, cert.get());
    std::fclose(file);
  }
};

// An HTTPS server on 127.0.0.1 that answers every request with "hello".
class TlsServer {
 public:
  // Port 0 lets the system pick a free port, which port() reports afterwards. The acceptor is
  // already listening when the constructor returns, so a client may connect at once.
  explicit TlsServer(const TestCertificate& certificate)
      : context_(ssl::context::tls_server), acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    SSL_CTX_use_certificate(context_.native_handle(), certificate.cert.get());
    SSL_CTX_use_PrivateKey(context_.native_handle(), certificate.key.get());
    // Must come before the thread starts: run() returns immediately when no work is pending.
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  // The server thread and the pending handler hold this object's address, so it must not be
  // copied.
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;
  ~TlsServer() {
    // stop() makes run() return after the handler in progress, and the join keeps the members
    // alive until the thread no longer uses them.
    io_.stop();
    thread_.join();
  }
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }
  // Whether the last client's socket, seen from inside this process while it
  // was connected, was close-on-exec: 1 yes, 0 no, -1 not found.
  int client_close_on_exec() const { return client_close_on_exec_; }

 private:
  // Finds the client's end by its local port. The server's own sockets have the listening port as
  // their local port, so they do not match.
  static int close_on_exec_of_socket_bound_to(unsigned short port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::stoi(entry.path().filename().string());
      struct stat info {};
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      // The directory also lists files, pipes and the descriptor used to read it, so anything that
      // is not a socket is skipped.
      if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
      // The family is checked before the address is read as IPv4, and the port is converted from
      // network byte order before comparing.
      if (address.ss_family != AF_INET || ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port) != port) continue;
      return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0 ? 1 : 0;
    }
    return -1;
  }

  // Serves one client at a time with blocking calls on the server thread, then waits for the next.
  // A failed accept ends the chain, and run() then has nothing left to do.
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      // Looked up before the handshake, while the client is still waiting for the server's reply
      // and its socket is therefore open. The client's port seen from here is the local port of
      // its own socket.
      client_close_on_exec_ = close_on_exec_of_socket_bound_to(socket.remote_endpoint(ec).port());
      ssl::stream<tcp::socket> stream(std::move(socket), context_);
      stream.handshake(ssl::stream_base::server, ec);
      // A client that refuses the certificate ends the handshake with an error; the server skips
      // the reply and accepts again.
      if (!ec) {
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(stream, buffer, request, ec);
        http::response<http::string_body> response{http::status::ok, 11};
        response.body() = "hello";
        // Sets Content-Length to 5, so the client knows where the body ends without waiting for
        // the connection to close.
        response.prepare_payload();
        if (!ec) http::write(stream, response, ec);
        stream.shutdown(ec);
      }
      accept();
    });
  }

  net::io_context io_;
  ssl::context context_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  // Written on the server thread and read on the test thread, hence atomic.
  std::atomic<int> client_close_on_exec_{-1};
};

// Points OpenSSL's default trust store at one file for the test's duration.
class TrustOnly {
 public:
  // The variables apply to the whole process and are read when the client loads the default verify
  // paths, so this object must exist before fetch is called.
  explicit TrustOnly(const std::filesystem::path& pem) {
    // The old value is copied at once, because the pointer from getenv may not survive the setenv
    // call below.
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    setenv("SSL_CERT_FILE", pem.c_str(), 1);
    if (const char* old = std::getenv("SSL_CERT_DIR")) old_dir_ = old;
    // OpenSSL looks up certificates in a directory by hashed file names, so other PEM files beside
    // the trusted one, such as elsewhere.pem, are not picked up.
    setenv("SSL_CERT_DIR", pem.parent_path().c_str(), 1);
  }
  ~TrustOnly() {
    // A variable that was unset is removed again, not left empty, so later tests see the
    // environment as it was.
    if (old_) {
      setenv("SSL_CERT_FILE", old_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
    if (old_dir_) {
      setenv("SSL_CERT_DIR", old_dir_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_DIR");
    }
  }
  TrustOnly(const TrustOnly&) = delete;
  TrustOnly& operator=(const TrustOnly&) = delete;

 private:
  std::optional<std::string> old_;
  std::optional<std::string> old_dir_;
};

// Each row pairs a served certificate with a trusted file and a host name, so trust and name
// checks can fail separately. The elsewhere certificate is trusted but names other hosts; the
// unknown one names the right host but is not in the trusted file.
TEST(UpdaterHttps, VerifiesTheCertificateAndItsName) {
  tarnwick::testing::TempDir dir;
  const TestCertificate loopback("DNS:localhost,IP:127.0.0.1");
  const TestCertificate elsewhere("DNS:updates.example,IP:192.0.2.1");
  // Same names as the loopback certificate but a different key, so trusting loopback.pem does not
  // extend to it.
  const TestCertificate unknown("DNS:localhost,IP:127.0.0.1");
  loopback.write_pem(dir.path() / "loopback.pem");
  elsewhere.write_pem(dir.path() / "elsewhere.pem");
  const FetchLimits limits{1024, std::chrono::seconds(30), std::chrono::seconds(60)};

  struct Case {
    const TestCertificate* served;
    const char* trusted;
    const char* host;
    const char* error;  // nullptr: fetched
  };
  const Case cases[] = {
      {&loopback, "loopback.pem", "127.0.0.1", nullptr},
      {&loopback, "loopback.pem", "localhost", nullptr},
      {&elsewhere, "elsewhere.pem", "127.0.0.1", "server certificate refused: IP address mismatch"},
      {&elsewhere, "elsewhere.pem", "localhost", "server certificate refused: hostname mismatch"},
      {&unknown, "loopback.pem", "localhost", "server certificate refused: self-signed certificate"},
  };
  for (const auto& c : cases) {
    // A new server per row, since the certificate is fixed at construction. Its port also differs
    // from row to row, so the URL is built afterwards.
    TlsServer server(*c.served);
    const TrustOnly trust(dir.path() / c.trusted);
    // The server listens on IPv4 only. Where localhost resolves to ::1 first, the client has to
    // move on to the next address for these rows to pass.
    const std::string url = "https://" + std::string(c.host) + ":" + server.port() + "/releases/latest.json";
    auto body = fetch(url, limits);
    if (c.error == nullptr) {
      ASSERT_TRUE(body.ok()) << url << ": " << body.error();
      EXPECT_EQ(*body, "hello");
    } else {
      ASSERT_FALSE(body.ok()) << url;
      // The expected text starts with the URL, which fetch puts before the cause.
      EXPECT_EQ(body.error(), url + ": " + c.error);
    }
  }
}

// A program started while a download runs (the updater's relaunch, a shell
// plugin) must not inherit the download's socket.
TEST(UpdaterHttps, TheDownloadSocketIsCloseOnExec) {
  tarnwick::testing::TempDir dir;
  const TestCertificate loopback("DNS:localhost,IP:127.0.0.1");
  loopback.write_pem(dir.path() / "loopback.pem");
  const TlsServer server(loopback);
  const TrustOnly trust(dir.path() / "loopback.pem");
  auto body = fetch("https://127.0.0.1:" + server.port() + "/releases/latest.json",
                    FetchLimits{1024, std::chrono::seconds(30), std::chrono::seconds(60)});
  // Checked first because the flag below means something only if a client really connected.
  ASSERT_TRUE(body.ok()) << body.error();
  // Comparing with 1, not just with nonzero, also fails the test when the lookup found no socket
  // and left -1.
  EXPECT_EQ(server.client_close_on_exec(), 1);
}

}  // namespace
}  // namespace tarnwick::host
