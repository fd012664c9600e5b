#include "lib/commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "lib/requests.h"
#include "lib/startup.h"
#include "test_support.h"

namespace tarnwick::bridge {
namespace {

using testing::TempDir;

// A handler that echoes its bound arguments, to test binding in isolation
// from any real command.
struct Fixture {
  TempDir dir;
  App app = testing::make_app({{"TARNWICK_DATA_DIR", dir.path().string()}});
  std::unique_ptr<db::Database> store;
  identity::IdentityState identity;
  Fixture() {
    std::ostringstream diag;
    auto opened = set_up_store(app, diag);
    if (!opened) throw std::runtime_error(opened.error());
    store = std::move(opened).value();
  }
  Context ctx() { return Context{app, store.get(), identity}; }
};

TEST(Catalogue, HasEveryCommandOnceWithCamelCaseKeys) {
  std::set<std::string_view> names;
  for (const CommandSpec& entry : catalogue()) {
    EXPECT_TRUE(names.insert(entry.name).second) << "duplicate " << entry.name;
    EXPECT_NE(entry.handler == nullptr, entry.writer == nullptr) << entry.name << ": a handler or a writer";
    for (char c : entry.name) EXPECT_TRUE(c == '_' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << entry.name;
    for (const ArgSpec& arg : entry.args) {
      EXPECT_EQ(arg.key.find('_'), std::string_view::npos) << entry.name << "." << arg.key;
    }
  }
  // The 63 commands of the desktop protocol's catalogue, less the six that
  // nothing called ("db_get_messages", "db_get_message_ids",
  // "db_get_missing_messages", "read_file_chunk", "save_file",
  // "get_downloads_dir"), plus 22 outside
  // it: "stored_identity", which names the stored identity while it is
  // locked and the one a reset removed, "db_add_messages", which stores the messages of a history-sync
  // answer in one transaction, "sign_relay_challenge", the domain-separated relay login signature
  // (lib/commands/crypto.h), which the relay client needs, "sign_device_proof"
  // and "verify_device_proof", with which devices of one identity prove it
  // to each other, "sign_link_proof" and "verify_link_proof", with which the
  // two ends of every peer link prove their keys on it, the four of
  // files/incoming.h, which stream a received file to disk and read a picked
  // one several chunks at a time, the four of lib/commands/group_signatures.h, with
  // which group messages and group states are signed by their authors,
  // "db_save_group_state", which keeps a group's signed state, the three
  // of lib/preferences.h, which keep the UI layer's preferences in the data
  // directory, and the three pending_* ones, which keep texts that wait for a
  // peer's key sealed at rest.
  EXPECT_EQ(names.size(), 96U);
  EXPECT_EQ(catalogue_json().size(), 96U);
}

TEST(Binding, Errors) {
  Fixture f;
  auto ctx = f.ctx();
  struct Case {
    const char* command;
    const char* args;
    const char* error;  // nullptr: binding passes (the handler's own answer follows)
  };
  const Case cases[] = {
      {"unlock_identity", R"({})", "command unlock_identity missing required key password"},
      {"setup_identity", R"({"username":"a","password":"b"})",
       "command setup_identity missing required key displayName"},
      {"unlock_identity", R"({"password":5})", "command unlock_identity: invalid type for key password: expected text"},
      {"unlock_identity", R"({"password":null})",
       "command unlock_identity: invalid type for key password: expected text"},
      {"unlock_identity", R"({"password":"p","username":7})",
       "command unlock_identity: invalid type for key username: expected text"},
      {"read_file_chunks", R"({"path":"x","offset":1.5,"chunkSize":1,"count":1})",
       "command read_file_chunks: invalid type for key offset: expected integer"},
      {"read_file_chunks", R"({"path":"x","offset":18446744073709551615,"chunkSize":1,"count":1})",
       "command read_file_chunks: invalid type for key offset: expected integer"},
      {"db_mark_delivered_batch", R"({"ids":["a",1],"status":2})",
       "command db_mark_delivered_batch: invalid type for key ids: expected list of text"},
      {"db_apply_changes", R"({"changes":[1]})",
       "command db_apply_changes: invalid type for key changes: expected list of records"},
      {"db_add_message", R"({"message":[]})", "command db_add_message: invalid type for key message: expected record"},
      {"db_edit_message", R"({"id":"a","newBody":"b","encrypted":1,"editedAt":2})",
       "command db_edit_message: invalid type for key encrypted: expected boolean"},
      {"has_identity", R"([])", "command has_identity: arguments must be a JSON object"},
      {"Has_Identity", R"({})", "command Has_Identity not found"},
      {"HAS_IDENTITY", R"({})", "command HAS_IDENTITY not found"},
      {"no_such_command", R"({})", "command no_such_command not found"},
      // Passing cases: undeclared keys are ignored, optional keys may be null or absent.
      {"unlock_identity", R"({"password":"p","username":null,"extra":[1,2]})", nullptr},
      {"unlock_identity", R"({"password":"p"})", nullptr},
      {"has_identity", R"(null)", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto result = dispatch(c.command, Json::parse(c.args), ctx);
    if (c.error != nullptr) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
    } else if (!result.ok()) {
      EXPECT_EQ(result.error().find("missing required key"), std::string::npos) << result.error();
      EXPECT_EQ(result.error().find("invalid type"), std::string::npos) << result.error();
    }
  }
}

TEST(Requests, RepliesEchoTheCallersId) {
  Fixture f;
  auto ctx = f.ctx();
  struct Case {
    const char* line;
    const char* reply;
  };
  const Case cases[] = {
      {R"({"id":1,"command":"nope"})", R"({"id":1,"error":"command nope not found","code":"not_found"})"},
      {R"({"id":{"x":[1,"y"]},"command":"nope","args":{}})",
       R"({"id":{"x":[1,"y"]},"error":"command nope not found","code":"not_found"})"},
      {R"({"command":"nope"})", R"({"id":null,"error":"command nope not found","code":"not_found"})"},
      {R"({"id":"a","command":7})",
       R"({"id":"a","error":"request has no \"command\" text","code":"invalid_argument"})"},
      {R"([1,2])", R"({"id":null,"error":"request must be a JSON object","code":"invalid_argument"})"},
      {R"({"id":3,)", R"({"id":null,"error":"request must be a JSON object","code":"invalid_argument"})"},
      {"", R"({"id":null,"error":"request must be a JSON object","code":"invalid_argument"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer_line(c.line, ctx).dump(), c.reply) << c.line;
    EXPECT_EQ(answer_line_text(c.line, ctx), c.reply) << c.line;
  }
}

// The kind beside each error text, for the failures a caller branches on.
// Each case runs in a fresh data directory; `prepare` sets the fault up.
TEST(ErrorCodes, EachFailureCarriesItsKindBesideTheUnchangedText) {
  const std::string key = std::string(64, 'a');
  struct Case {
    const char* name;
    std::function<void(Fixture&)> prepare;
    const char* command;
    std::string args;
    const char* error;  // the text, exactly as before codes existed
    ErrorCode code;
  };
  const auto poison = [](auto& guarded) {
    try {
      auto lock = guarded.lock();
      throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
  };
  const auto set_up = [](Fixture& f) {
    auto ctx = f.ctx();
    ASSERT_TRUE(
        dispatch("setup_identity", Json::parse(R"({"username":"u","password":"right","displayName":"U"})"), ctx).ok());
    f.identity.lock().value()->reset();
  };
  const auto nothing = [](Fixture&) {};
  const Case cases[] = {
      {"unknown command", nothing, "nope", "{}", "command nope not found", ErrorCode::kNotFound},
      {"missing key", nothing, "unlock_identity", "{}", "command unlock_identity missing required key password",
       ErrorCode::kInvalidArgument},
      {"bad hex", nothing, "decrypt_group_message",
       R"({"keyHex":"zz","ciphertextHex":"00","groupId":"g","senderPeerId":"s","messageId":"m","kind":"group-message","fromStore":false})",
       nullptr, ErrorCode::kInvalidArgument},
      {"altered ciphertext", nothing, "decrypt_group_message",
       R"({"keyHex":")" + key + R"(","ciphertextHex":")" + std::string(64, '0') +
           R"(","groupId":"g","senderPeerId":"s","messageId":"m","kind":"group-message","fromStore":true})",
       nullptr, ErrorCode::kCrypto},
      {"no identity loaded", nothing, "get_x25519_public_key", "{}", "No identity loaded", ErrorCode::kNotUnlocked},
      {"no identity at all", nothing, "unlock_identity", R"({"password":"p"})", "No identity found",
       ErrorCode::kNotFound},
      {"wrong password", set_up, "unlock_identity", R"({"password":"wrong"})", "Wrong password",
       ErrorCode::kWrongCredentials},
      {"wrong username", set_up, "unlock_identity", R"({"password":"right","username":"v"})", "Wrong password",
       ErrorCode::kWrongCredentials},
      {"poisoned identity", [&](Fixture& f) { poison(f.identity); }, "is_unlocked", "{}",
       "poisoned lock: another task failed inside", ErrorCode::kLocked},
      {"poisoned store", [&](Fixture& f) { poison(*f.store); }, "db_get_contacts", "{}",
       "database lock failed: poisoned lock: another task failed inside", ErrorCode::kLocked},
      {"a statement that fails",
       [](Fixture& f) { (void)f.store->lock().value()->exec("DROP TABLE message_reactions;").ok(); },
       "db_get_all_reactions", "{}", "prepare failed: no such table: message_reactions", ErrorCode::kStore},
      {"data directory under a file",
       [](Fixture& f) {
         std::ofstream(f.dir.path() / "file") << "x";
         f.app = testing::make_app({{"TARNWICK_DATA_DIR", (f.dir.path() / "file" / "sub").string()}});
       },
       "prefs_set", R"({"key":"tarnwick:theme","value":"dark"})", "preferences: Not a directory", ErrorCode::kIo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.prepare(f);
    auto ctx = f.ctx();
    auto result = dispatch(c.command, Json::parse(c.args), ctx);
    ASSERT_FALSE(result.ok());
    if (c.error != nullptr) EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(code_name(result.code()), std::string(code_name(c.code))) << result.error();
    // The stdio and WebSocket replies carry the kind beside the same text.
    const Json reply = answer_request(Json{{"id", 1}, {"command", c.command}, {"args", Json::parse(c.args)}}, ctx);
    EXPECT_EQ(reply.value("error", ""), result.error());
    EXPECT_EQ(reply.value("code", ""), code_name(c.code));
  }
}

TEST(Poisoning, StoreStaysPoisonedAfterAFailedHolder) {
  Fixture f;
  try {
    auto lock = f.store->lock();
    ASSERT_TRUE(lock.ok());
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  auto again = f.store->lock();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "database lock failed: poisoned lock: another task failed inside");
  auto finalized = f.store->finalize_crr();
  EXPECT_EQ(finalized.error(), "database lock failed: poisoned lock: another task failed inside");
}

TEST(Poisoning, IdentityStateReportsTheBareLockError) {
  identity::IdentityState state;
  try {
    auto lock = state.lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  auto again = state.lock();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
}

// The real binary in stdio mode: one reply per input line, in order, then a
// clean exit through finalisation at end of input.
TEST(StdioBridge, AnswersEachLineInOrderAndExitsAtEndOfInput) {
  TempDir dir;
  const std::string input =
      "{\"id\":1,\"command\":\"nope\"}\n"
      "not json\n"
      "{\"id\":\"two\",\"command\":\"unlock_identity\",\"args\":{}}\n";
  auto run = testing::run_binary({"--stdio"}, input, {{"TARNWICK_DATA_DIR", dir.path().string()}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "{\"id\":1,\"error\":\"command nope not found\",\"code\":\"not_found\"}\n"
            "{\"id\":null,\"error\":\"request must be a JSON object\",\"code\":\"invalid_argument\"}\n"
            "{\"id\":\"two\",\"error\":\"command unlock_identity missing required key "
            "password\",\"code\":\"invalid_argument\"}\n");
  // Diagnostics go to standard error in this mode; the development copy of
  // the extension is found beside the sources.
  EXPECT_NE(run.err.find("[db] cr-sqlite extension loaded, CRR enabled\n"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("crsql_finalize error"), std::string::npos) << run.err;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "tarnwick.db"));
}

TEST(StdioBridge, DataDirectoryFromTheEnvironment) {
  TempDir dir;
  // A folder that does not exist yet is created with its parents.
  auto nested = testing::run_binary({"--stdio"}, "", {{"TARNWICK_DATA_DIR", (dir.path() / "x" / "y").string()}});
  EXPECT_EQ(nested.exit_code, 0) << nested.err;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "x" / "y" / "tarnwick.db"));

  // An empty value means the working directory.
  std::filesystem::create_directories(dir.path() / "cwd");
  auto empty = testing::run_binary({"--stdio"}, "", {{"TARNWICK_DATA_DIR", ""}}, dir.path() / "cwd");
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "cwd" / "tarnwick.db"));

  // A value that is not UTF-8 is ignored in favour of the per-application folder.
  auto invalid = testing::run_binary(
      {"--stdio"}, "",
      {{"TARNWICK_DATA_DIR", dir.path().string() + "/bad\xff"}, {"XDG_DATA_HOME", (dir.path() / "xdg").string()}});
  EXPECT_EQ(invalid.exit_code, 0) << invalid.err;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "xdg" / "com.tarnwick.desktop" / "tarnwick.db"));
  EXPECT_FALSE(std::filesystem::exists(dir.path().string() + "/bad\xff"));
}

TEST(StdioBridge, SetUpFailureEndsTheProgram) {
  TempDir dir;
  { std::ofstream(dir.path() / "file") << "x"; }
  auto run = testing::run_binary({"--stdio"}, "{\"id\":1,\"command\":\"has_identity\"}\n",
                                 {{"TARNWICK_DATA_DIR", (dir.path() / "file" / "sub").string()}});
  EXPECT_NE(run.exit_code, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("failed to create data dir: "), std::string::npos) << run.err;
}

}  // namespace
}  // namespace tarnwick::bridge
