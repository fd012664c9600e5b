// The UI server's bridge, against the real program: a long reply goes out in
// parts while the core still reads its rows, and arrives as one message,
// with the replies around it whole and in their places.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>

#include "host/test_program.h"
#include "lib/commands.h"
#include "test_support.h"

namespace tarnwick::host {
namespace {

using tarnwick::testing::Bridge;
using tarnwick::testing::Program;

// Stores `count` messages through the stdio bridge, each with a body of
// `body_bytes` characters.
void store_messages(const std::filesystem::path& data, int count, std::size_t body_bytes) {
  std::string lines;
  for (int first = 0, id = 1; first < count; first += 500, ++id) {
    Json messages = Json::array();
    for (int i = first; i < std::min(count, first + 500); ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "01J%023d", i);
      messages.push_back({{"id", name},
                          {"senderPeerId", std::string(64, 'a')},
                          {"senderName", "Ann"},
                          {"recipientPeerId", std::string(64, 'b')},
                          {"body", std::string(body_bytes, 'c')},
                          {"timestamp", 1700000000000 + i}});
    }
    lines += Json({{"id", id}, {"command", "db_add_messages"}, {"args", {{"messages", messages}}}}).dump() + "\n";
  }
  const auto run = tarnwick::testing::run_binary({"--stdio"}, lines, {{"TARNWICK_DATA_DIR", data.string()}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_EQ(run.out.find("error"), std::string::npos) << run.out.substr(0, 200);
}

// The stdio bridge's reply line to one request, the reference for what the
// window must receive.
std::string stdio_reply(const std::filesystem::path& data, const Json& request) {
  const auto run =
      tarnwick::testing::run_binary({"--stdio"}, request.dump() + "\n", {{"TARNWICK_DATA_DIR", data.string()}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return run.out.substr(0, run.out.find('\n'));
}

TEST(BridgeServer, ALongReplyGoesOutInPartsAndArrivesAsOneMessage) {
  tarnwick::testing::TempDir dir;
  const auto data = dir.path() / "data";
  // About 12 MB in the record form: many parts, which the core takes a while
  // to read.
  constexpr int kMessages = 30000;
  ASSERT_NO_FATAL_FAILURE(store_messages(data, kMessages, 200));
  const Json records = {{"id", 1}, {"command", "db_get_all_messages"}, {"args", Json::object()}};
  const Json compact = {{"id", 3}, {"command", "db_get_all_messages"}, {"args", {{"form", "compact"}}}};
  const std::string records_line = stdio_reply(data, records);
  const std::string compact_line = stdio_reply(data, compact);
  ASSERT_GT(records_line.size(), 4 * bridge::kReplyPartBytes);

  Program program(TARNWICK_BINARY,
                  {"--no-window", "--port", "0", "--relay", "ws://127.0.0.1:9/", "--ip-geo-endpoint", ""},
                  {{"TARNWICK_DATA_DIR", data.string()}}, dir.path());
  const auto address = program.wait_for_line(std::regex(R"(http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64}))"));
  ASSERT_TRUE(address) << "the program printed no address: " << program.errors();
  Bridge bridge(static_cast<std::uint16_t>(std::stoi((*address)[1])), (*address)[2]);

  // Both long replies, and between them a plugin call, answered on another
  // worker while the first one is still going out: it must wait for the
  // end of that message, not land between its frames.
  bridge.send(1, "db_get_all_messages");
  // Not a measure of time: the plugin call is answered at once, and this
  // pause lets it come while the long reply is under way rather than before
  // it starts. Either way the replies must arrive whole.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  bridge.send(2, "plugin:app.config");
  bridge.send(3, "db_get_all_messages", {{"form", "compact"}});
  bridge.send(4, "db_get_deleted_message_ids");

  std::vector<std::string> core;
  std::set<int> ids;
  for (int i = 0; i < 4; ++i) {
    const std::string text = bridge.read();
    const Json reply = Json::parse(text, nullptr, false);
    ASSERT_FALSE(reply.is_discarded()) << "not one JSON message: " << text.substr(0, 200);
    ASSERT_TRUE(reply.contains("result")) << text.substr(0, 200);
    ids.insert(reply["id"].get<int>());
    if (reply["id"] != 2) core.push_back(text);
  }
  EXPECT_EQ(ids, (std::set<int>{1, 2, 3, 4}));
  // The core's replies in their order, byte for byte those of the stdio bridge.
  ASSERT_EQ(core.size(), 3U);
  EXPECT_TRUE(core[0] == records_line) << "the record form differs";
  EXPECT_TRUE(core[1] == compact_line) << "the compact form differs";
  EXPECT_EQ(core[2], R"({"id":4,"result":[]})");
}

}  // namespace
}  // namespace tarnwick::host
