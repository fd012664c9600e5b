#include "host/instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "test_support.h"

namespace tarnwick::host {
namespace {

using testing::Child;
using testing::TempDir;

const std::vector<std::string> kServe = {"--no-window",       "--port", "0", "--relay", "ws://127.0.0.1:9/",
                                         "--ip-geo-endpoint", ""};

// Reads the program's output up to the address it prints once it serves.
bool wait_until_serving(Child& program) {
  while (const auto line = program.read_line()) {
    if (line->starts_with("http://127.0.0.1:")) return true;
  }
  return false;
}

// Sends `input` to the socket the way a later launch would, then waits for
// the running program to close the connection.
void send_raw(const std::filesystem::path& socket_path, const std::string& input) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  // A longer input is cut off by the other side: a failed send is expected.
  [[maybe_unused]] const ssize_t sent = ::send(fd, input.data(), input.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char buffer[64];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(fd);
}

// Two real launches on one data directory: the second does not open the
// store, asks the first to show its window, and ends.
TEST(SingleInstance, ALaterLaunchAsksTheRunningOneToShowItsWindow) {
  TempDir dir;
  const std::map<std::string, std::optional<std::string>> env{
      {"TARNWICK_DATA_DIR", dir.path().string()}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  Child first(kServe, env);
  ASSERT_TRUE(wait_until_serving(first)) << first.errors();
  EXPECT_EQ(testing::mode_of(dir.path() / kLockFile), 0600);
  EXPECT_EQ(testing::mode_of(dir.path() / kShowSocketFile), 0600);

  // Anything but the one request is dropped without a word.
  const std::string ignored[] = {"", "show", "SHOW\n", "shown\n", "show\nshow\n", " show\n", std::string(100000, 'x')};
  for (const std::string& input : ignored) send_raw(dir.path() / kShowSocketFile, input);

  {
    Child second({"--no-window"}, env);
    const std::string expected =
        "tarnwick is already running on " + dir.path().string() + "; its window was asked to come forward";
    const auto said = second.read_line();
    if (said != expected) second.signal(SIGKILL);  // a second core on the store: end it
    EXPECT_EQ(said, expected);
    EXPECT_EQ(second.read_line(), std::nullopt);
    EXPECT_EQ(second.wait(), 0) << second.errors();
  }
  EXPECT_EQ(first.read_line(), "[host] another launch on this data directory asked to show the window");

  // The stdio bridge has no window to show: it refuses to open the store.
  const auto stdio = testing::run_binary({"--stdio"}, "{\"id\":1,\"command\":\"has_identity\"}\n", env);
  EXPECT_EQ(stdio.exit_code, 1);
  EXPECT_EQ(stdio.out, "");
  EXPECT_EQ(stdio.err,
            "tarnwick: the data directory " + dir.path().string() + " is in use by another running tarnwick\n");
  // Printing the version touches no data.
  EXPECT_EQ(testing::run_binary({"--version"}, "", env).exit_code, 0);
  EXPECT_TRUE(first.lines_so_far().empty()) << "only the one request was acted on";

  // A killed program leaves its socket file behind; the next launch takes
  // the directory over, and gives it up when it ends.
  first.signal(SIGKILL);
  EXPECT_EQ(first.wait(), 128 + SIGKILL);
  ASSERT_TRUE(std::filesystem::exists(dir.path() / kShowSocketFile));
  {
    Child next(kServe, env);
    ASSERT_TRUE(wait_until_serving(next)) << next.errors();
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait(), 0) << next.errors();
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kShowSocketFile));
  const auto after = testing::run_binary({"--stdio"}, "{\"id\":1,\"command\":\"has_identity\"}\n", env);
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(after.out, "{\"id\":1,\"result\":false}\n");
}

// A launch that finds the directory held by a program that does not listen
// (a stdio bridge) says so and fails, instead of opening the store too.
TEST(SingleInstance, ALaunchBesideAStdioBridgeFails) {
  TempDir dir;
  const std::map<std::string, std::optional<std::string>> env{
      {"TARNWICK_DATA_DIR", dir.path().string()}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  Child bridge({"--stdio"}, env);
  ASSERT_TRUE(bridge.write("{\"id\":1,\"command\":\"has_identity\"}\n"));
  ASSERT_EQ(bridge.read_line(), "{\"id\":1,\"result\":false}") << bridge.errors();

  Child second(kServe, env);
  const auto said = second.read_line();
  if (said) second.signal(SIGKILL);  // a second core on the store: end it
  EXPECT_EQ(said, std::nullopt);
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.errors(), "tarnwick: the data directory " + dir.path().string() +
                                 " is in use by another running tarnwick, which did not take a request to show its "
                                 "window\n");
  bridge.close_input();
  EXPECT_EQ(bridge.wait(), 0) << bridge.errors();
}

}  // namespace
}  // namespace tarnwick::host
