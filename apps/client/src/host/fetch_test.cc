#include "host/fetch.h"

#include <gtest/gtest.h>

namespace tarnwick::host {
namespace {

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
    EXPECT_EQ(url.error(), error) << text;
  }
}

}  // namespace
}  // namespace tarnwick::host
