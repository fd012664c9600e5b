/*
 * Checks the access rules with tables of header values and the answer expected for each. No server
 * is started: the functions depend only on their arguments.
 */
#include "host/access.h"

#include <gtest/gtest.h>

namespace tarnwick::host {
namespace {

TEST(Access, HostHeader) {
  // Near misses around port 4000: another port, none at all, a longer text that begins with a
  // valid host, and different letter case. Only an exact match passes.
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:4000", true},
      {"localhost:4000", true},
      {"127.0.0.1:4001", false},
      {"127.0.0.1", false},
      {"evil.example:4000", false},
      {"127.0.0.1:4000.evil", false},
      {"", false},
      {"LOCALHOST:4000", false},
  };
  for (const auto& [host, allowed] : cases) EXPECT_EQ(host_allowed(host, 4000), allowed) << host;
}

TEST(Access, TokenProtocols) {
  const std::string token(64, 'a');
  // The separator may be ", " or a bare comma, and either item may come first. The refused rows
  // lack one of the two items or carry a token that is wrong, one digit short or empty.
  const std::pair<std::string, bool> cases[] = {
      {"tarnwick-bridge, token." + token, true},
      {"token." + token + ",tarnwick-bridge", true},
      {"tarnwick-bridge", false},
      {"token." + token, false},
      {"tarnwick-bridge, token." + std::string(64, 'b'), false},
      {"tarnwick-bridge, token." + token.substr(1), false},
      {"tarnwick-bridge, token.", false},
      {"", false},
  };
  for (const auto& [header, ok] : cases) EXPECT_EQ(token_offered(header, token), ok) << header;
  // An empty expected token must match nothing, not even an equally empty offer.
  EXPECT_FALSE(token_offered("tarnwick-bridge, token.", ""));
}

TEST(Access, TokensAreFreshAndFullLength) {
  const auto a = generate_token();
  const auto b = generate_token();
  EXPECT_EQ(a.size(), 64U);
  // Two 256-bit random values being equal by chance is too unlikely to make this test flaky.
  EXPECT_NE(a, b);
}

// The whole header, so that no directive can be added, loosened or lost
// unnoticed.
TEST(Access, ContentPolicyAdmitsTheBridgeAndNothingElseNew) {
  const std::string base =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob:; "
      "connect-src 'self' ws://localhost:* ws://127.0.0.1:* wss: ws://127.0.0.1:4000";
  const std::string rest =
      "; font-src 'self' data:; worker-src 'self' blob:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
  struct Case {
    std::vector<std::string> extra_connect;
    std::string policy;
  };
  // Extra addresses follow the built-in ones in the given order, each after one space, and stay
  // inside connect-src.
  const Case cases[] = {
      {{}, base + rest},
      {{"https://relay.example"}, base + " https://relay.example" + rest},
      {{"https://relay.example", "http://127.0.0.1:9"}, base + " https://relay.example http://127.0.0.1:9" + rest},
  };
  for (const Case& c : cases) EXPECT_EQ(content_policy(4000, c.extra_connect), c.policy);
}

}  // namespace
}  // namespace tarnwick::host
