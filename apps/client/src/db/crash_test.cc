// The store survives the program being killed at any moment: after a
// SIGKILL in the middle of a stream of writes, the file passes SQLite's
// integrity check and holds every message whose command was answered.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <random>
#include <set>
#include <string>

#include "test_support.h"
#include "util/json.h"

namespace tarnwick {
namespace {

using testing::Child;
using testing::TempDir;

constexpr int kRounds = 6;
// Requests written ahead of the replies, so that the program always has
// work queued when it is killed.
constexpr int kInFlight = 32;

std::string add_message_line(int request, const std::string& id) {
  const Json message = {{"id", id},
                        {"senderPeerId", "aaaa"},
                        {"senderName", "Alice"},
                        {"recipientPeerId", "bbbb"},
                        {"body", "body of " + id},
                        {"timestamp", 1700000000000 + request}};
  return Json({{"id", request}, {"command", "db_add_message"}, {"args", {{"message", message}}}}).dump() + "\n";
}

// The seed comes from TARNWICK_CRASH_SEED when set, so that a failure
// printed by an earlier run can be replayed.
std::uint32_t crash_seed() {
  if (const char* text = std::getenv("TARNWICK_CRASH_SEED"); text != nullptr && *text != '\0') {
    return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
  }
  return std::random_device{}();
}

TEST(StoreCrash, KilledDuringWritesKeepsEveryAnsweredMessage) {
  const std::uint32_t seed = crash_seed();
  std::cout << "[ crash    ] seed " << seed << " (replay with TARNWICK_CRASH_SEED=" << seed << ")\n";
  SCOPED_TRACE("TARNWICK_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(0, 150000);

  TempDir dir;
  const std::map<std::string, std::optional<std::string>> env{{"TARNWICK_DATA_DIR", dir.path().string()}};
  std::set<std::string> answered;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Child program({"--stdio"}, env);
    int sent = 0;
    int received = 0;
    const auto send_more = [&] {
      while (sent - received < kInFlight) {
        ASSERT_TRUE(program.write(add_message_line(sent, "r" + std::to_string(round) + "-" + std::to_string(sent))));
        ++sent;
      }
    };
    const auto take_reply = [&](const std::string& line) {
      const Json reply = Json::parse(line);
      ASSERT_EQ(reply.value("result", Json()), Json(true)) << line;
      const int request = reply["id"].get<int>();
      ASSERT_EQ(request, received) << line;
      answered.insert("r" + std::to_string(round) + "-" + std::to_string(request));
      ++received;
    };
    send_more();
    if (::testing::Test::HasFatalFailure()) return;
    // The stream is under way once the first reply is back; the kill then
    // lands at a random moment within it.
    const auto first = program.read_line();
    ASSERT_TRUE(first) << program.errors();
    take_reply(*first);
    const auto kill_at = std::chrono::steady_clock::now() + std::chrono::microseconds(delay_us(random));
    while (std::chrono::steady_clock::now() < kill_at) {
      send_more();
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(kill_at - std::chrono::steady_clock::now());
      if (const auto line = program.read_line(std::max(left, std::chrono::milliseconds(0)))) take_reply(*line);
    }
    program.signal(SIGKILL);
    // Replies it wrote before it died were answered too.
    while (const auto line = program.read_line()) take_reply(*line);
    ASSERT_EQ(program.wait(), 128 + SIGKILL);
    if (::testing::Test::HasFatalFailure()) return;
  }
  ASSERT_GT(answered.size(), 0U);

  // Opened by SQLite alone, as the next start would find it.
  {
    auto db = testing::open_db((dir.path() / "tarnwick.db").string());
    EXPECT_EQ(testing::query_text(db, "PRAGMA integrity_check"), "ok");
    std::set<std::string> stored;
    auto rows = db.prepare("SELECT id FROM messages");
    ASSERT_TRUE(rows.ok()) << rows.error();
    while (true) {
      auto row = rows->step();
      ASSERT_TRUE(row.ok()) << row.error();
      if (!*row) break;
      stored.insert(rows->column_text(0));
    }
    for (const std::string& id : answered) EXPECT_EQ(stored.count(id), 1U) << id;
  }

  // And the program starts on it and lists them.
  const auto run = testing::run_binary({"--stdio"},
                                       R"({"id":1,"command":"db_get_all_messages"})"
                                       "\n",
                                       env);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const Json listed = Json::parse(run.out)["result"];
  std::set<std::string> ids;
  for (const Json& row : listed) ids.insert(row["id"].get<std::string>());
  for (const std::string& id : answered) EXPECT_EQ(ids.count(id), 1U) << id;
}

}  // namespace
}  // namespace tarnwick
