#include "host/access.h"

#include <gtest/gtest.h>

namespace tarnwick::host {
namespace {

TEST(Access, HostHeader) {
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
  EXPECT_FALSE(token_offered("tarnwick-bridge, token.", ""));
}

TEST(Access, TokensAreFreshAndFullLength) {
  const auto a = generate_token();
  const auto b = generate_token();
  EXPECT_EQ(a.size(), 64U);
  EXPECT_NE(a, b);
}

TEST(Access, ContentPolicyAdmitsTheBridgeAndNothingElseNew) {
  const auto policy = content_policy(4000, {"https://relay.example"});
  EXPECT_NE(policy.find("connect-src 'self' ws://localhost:* ws://127.0.0.1:* wss: ws://127.0.0.1:4000"),
            std::string::npos);
  EXPECT_NE(policy.find("https://relay.example"), std::string::npos);
  EXPECT_NE(policy.find("script-src 'self';"), std::string::npos);
  EXPECT_NE(policy.find("worker-src 'self' blob:"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::host
