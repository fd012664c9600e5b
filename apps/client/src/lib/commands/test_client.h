// A test's own identity behind the command layer: a data folder of its own, its
// IdentityState, and calls through the real dispatch (binding included).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "lib/commands.h"
#include "test_support.h"

namespace tarnwick::testing {

struct CommandClient {
  TempDir tmp;
  App app = make_app({{"TARNWICK_DATA_DIR", tmp.path().string()}});
  std::unique_ptr<identity::IdentityState> state = std::make_unique<identity::IdentityState>();

  Result<Json> call(std::string_view command, const Json& args) {
    bridge::Context ctx{app, nullptr, *state};
    return bridge::dispatch(command, args, ctx);
  }
  Json ok(std::string_view command, const Json& args = Json::object()) {
    auto result = call(command, args);
    EXPECT_TRUE(result.ok()) << command << " " << args.dump() << ": " << result.error();
    return result.ok() ? *result : Json();
  }
  std::string fail(std::string_view command, const Json& args = Json::object()) {
    auto result = call(command, args);
    EXPECT_FALSE(result.ok()) << command << " " << args.dump() << " gave " << (result.ok() ? result->dump() : "");
    return result.ok() ? "" : result.error();
  }
  std::string text(std::string_view command, const Json& args = Json::object()) {
    const Json value = ok(command, args);
    return value.is_string() ? value.get<std::string>() : "";
  }
  // Sets up the identity of `username` (Argon2id: a tenth of a second or more).
  void setup(const std::string& username, const std::string& password) {
    ok("setup_identity", {{"username", username}, {"password", password}, {"displayName", username}});
  }
  std::string peer_id() { return ok("get_identity_info")["public_key"].get<std::string>(); }
};

}  // namespace tarnwick::testing
