// A real store for command tests: a temporary data directory set up the way
// the program does it (with or without the replication extension), and
// calls through the command table with JSON arguments.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "lib/commands.h"
#include "lib/requests.h"
#include "lib/startup.h"
#include "test_support.h"

namespace tarnwick::testing {

class TestStore {
 public:
  explicit TestStore(bool with_extension = false)
      : app_(make_app({{kDataDirVariable, dir_.path().string()}},
                      with_extension ? extension_path().parent_path() : std::filesystem::path())) {
    std::ostringstream diag;
    auto opened = set_up_store(app_, diag);
    if (!opened) throw std::runtime_error(opened.error());
    store_ = std::move(opened).value();
  }

  // Shuts the extension down as the program's exit step does, so that its
  // cached statements let the connection close.
  ~TestStore() { (void)store_->finalize_crr(); }
  TestStore(const TestStore&) = delete;
  TestStore& operator=(const TestStore&) = delete;

  // Runs `command` with `args` (JSON text) through binding and the handler.
  Result<Json> call(std::string_view command, const std::string& args = "{}") {
    bridge::Context ctx{app_, store_.get(), identity_};
    return bridge::dispatch(command, Json::parse(args), ctx);
  }
  // The reply to one request line, as the transports send it; with a
  // stream, as the UI server's WebSocket takes it.
  std::string reply_text(const std::string& line, bridge::ReplyStream* stream = nullptr) {
    bridge::Context ctx{app_, store_.get(), identity_};
    ctx.stream = stream;
    return bridge::answer_line_text(line, ctx);
  }
  // The same, failing the test's expectations by exception when it errs.
  Json ok(std::string_view command, const std::string& args = "{}") {
    auto result = call(command, args);
    if (!result) throw std::runtime_error(std::string(command) + ": " + result.error());
    return std::move(result).value();
  }

  // Direct SQL on the store, for fixtures and checks.
  void exec(const std::string& sql) {
    auto held = store_->lock();
    if (!held) throw std::runtime_error(held.error());
    if (auto s = (*held)->exec(sql); !s) throw std::runtime_error(sql + ": " + s.error());
  }
  std::string text(const std::string& sql) {
    auto held = store_->lock();
    return query_text(**held, sql);
  }
  std::int64_t integer(const std::string& sql) {
    auto held = store_->lock();
    return query_int(**held, sql);
  }

  // Sets the application's calendar clock to `seconds` after the Unix epoch.
  void set_time(std::int64_t seconds) {
    app_.clock = [seconds] { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)); };
  }

  db::Database& database() { return *store_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  App app_;
  std::unique_ptr<db::Database> store_;
  identity::IdentityState identity_;
};

}  // namespace tarnwick::testing
