// The request runner: a bounded queue, and a shutdown that waits for the
// plugin worker, ending a dialog that still waits on a person.
#include "host/runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "test_support.h"

namespace tarnwick::host {
namespace {

TEST(CommandRunner, RefusesPastTheQueueBoundAndJoinsTheDialogAtStop) {
  tarnwick::testing::TempDir dir;
  const auto started = dir.path() / "started";
  // A dialog nobody answers: it waits until it is ended.
  const auto dialog = dir.path() / "dialog";
  std::ofstream(dialog) << "#!/bin/sh\ntouch '" << started.string() << "'\nexec sleep 600\n";
  ASSERT_EQ(::chmod(dialog.c_str(), 0755), 0);

  PluginConfig config;
  config.dialog_program = dialog.string();
  Plugins plugins(std::move(config));
  const App app = tarnwick::testing::make_app({{"TARNWICK_DATA_DIR", dir.path().string()}});
  identity::IdentityState identity;
  bridge::Context ctx{app, nullptr, identity};
  CommandRunner runner(ctx, plugins, 2);

  std::mutex mu;
  std::vector<std::string> replies;
  const auto collect = [&](std::string reply) {
    std::lock_guard lock(mu);
    replies.push_back(std::move(reply));
  };
  const auto request = [](int id, const char* command) {
    return Json{{"id", id}, {"command", command}, {"args", Json::object()}};
  };
  runner.submit(request(1, "plugin:dialog.open"), collect);
  // The worker has taken the dialog once the program runs (a guard against
  // hanging, not a measure of time).
  for (int i = 0; i < 1000 && !std::filesystem::exists(started); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(started));

  runner.submit(request(2, "plugin:app.config"), collect);
  runner.submit(request(3, "plugin:app.config"), collect);
  ::testing::internal::CaptureStderr();
  runner.submit(request(4, "plugin:app.config"), collect);
  runner.submit(request(5, "plugin:app.config"), collect);
  // The log says so once per spell of refusals.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[host] request queue full (2 waiting): refusing plugin:app.config and whatever comes until it has room\n");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(replies, (std::vector<std::string>{R"({"id":4,"error":"too many requests waiting"})",
                                                 R"({"id":5,"error":"too many requests waiting"})"}));
  }

  // Stopping drops the queued calls, ends the dialog and waits for its
  // answer: nothing runs on once the runner is gone.
  runner.stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(replies, (std::vector<std::string>{R"({"id":4,"error":"too many requests waiting"})",
                                               R"({"id":5,"error":"too many requests waiting"})",
                                               R"({"id":1,"error":"open dialog failed: exit status 143"})"}));
}

TEST(CommandRunner, TransferIoDoesNotHoldUpCoreCommands) {
  tarnwick::testing::TempDir dir;
  Plugins plugins{PluginConfig{}};
  const App app = tarnwick::testing::make_app({{"TARNWICK_DATA_DIR", dir.path().string()}});
  identity::IdentityState identity;
  bridge::Context ctx{app, nullptr, identity};

  // The first read is held until the test lets it go, as a read of a large
  // batch on a busy disk would be.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> replies;
  const auto answer = [&](const Json& request, bridge::Context&) {
    const std::string command = request["command"].get<std::string>();
    if (request["id"] == 1) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }
    return command + "#" + request["id"].dump();
  };
  CommandRunner runner(ctx, plugins, CommandRunner::kMaxQueuedRequests, answer);
  // Lets the held read go before the runner joins its workers, whatever fails.
  const std::shared_ptr<void> let_go(nullptr, [&](void*) {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  });
  const auto collect = [&](std::string reply) {
    std::lock_guard lock(mu);
    replies.push_back(std::move(reply));
    cv.notify_all();
  };
  const auto request = [](int id, const char* command) {
    return Json{{"id", id}, {"command", command}, {"args", Json::object()}};
  };
  const auto wait_for = [&](std::size_t n) {
    std::unique_lock lock(mu);
    // A guard against hanging, not a measure of time.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return replies.size() >= n; });
  };

  runner.submit(request(1, "read_file_chunks"), collect);
  runner.submit(request(2, "write_file_part"), collect);
  runner.submit(request(3, "encrypt_for_peer"), collect);
  ASSERT_TRUE(wait_for(1));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(replies, std::vector<std::string>{"encrypt_for_peer#3"});
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(wait_for(3));
  std::lock_guard lock(mu);
  // The transfer's own commands keep their order.
  EXPECT_EQ(replies, (std::vector<std::string>{"encrypt_for_peer#3", "read_file_chunks#1", "write_file_part#2"}));
}

// A full core queue refuses, says so once, and says how many it refused
// once it takes a request again.
TEST(CommandRunner, LogsASpellOfRefusalsOnceAndItsCountWhenThereIsRoom) {
  tarnwick::testing::TempDir dir;
  Plugins plugins{PluginConfig{}};
  const App app = tarnwick::testing::make_app({{"TARNWICK_DATA_DIR", dir.path().string()}});
  identity::IdentityState identity;
  bridge::Context ctx{app, nullptr, identity};
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool release = false;
  std::vector<std::string> replies;
  // The first command holds the worker until the test lets it go.
  const auto answer = [&](const Json& request, bridge::Context&) {
    std::unique_lock lock(mu);
    if (request["id"] == 1) {
      started = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    return request["id"].dump();
  };
  CommandRunner runner(ctx, plugins, 1, answer);
  const std::shared_ptr<void> let_go(nullptr, [&](void*) {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  });
  const auto collect = [&](std::string reply) {
    std::lock_guard lock(mu);
    replies.push_back(std::move(reply));
    cv.notify_all();
  };
  const auto request = [](int id) {
    return Json{{"id", id}, {"command", "db_mark_delivered_batch"}, {"args", Json::object()}};
  };
  // Guards against hanging, not measures of time.
  const auto wait_until = [&](auto done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), done);
  };

  runner.submit(request(1), collect);
  ASSERT_TRUE(wait_until([&] { return started; }));
  ::testing::internal::CaptureStderr();
  runner.submit(request(2), collect);
  runner.submit(request(3), collect);
  runner.submit(request(4), collect);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[host] request queue full (1 waiting): refusing db_mark_delivered_batch and whatever comes until it has "
            "room\n");
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(wait_until([&] { return replies.size() == 4; }));
  ::testing::internal::CaptureStderr();
  runner.submit(request(5), collect);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[host] request queue has room again; 2 requests were refused\n");
  ASSERT_TRUE(wait_until([&] { return replies.size() == 5; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(replies, (std::vector<std::string>{R"({"id":3,"error":"too many requests waiting"})",
                                               R"({"id":4,"error":"too many requests waiting"})", "1", "2", "5"}));
}

}  // namespace
}  // namespace tarnwick::host
