/*
 * Runs the preference commands through dispatch, as the page does, against a real file in a
 * temporary directory. The Prefs fixture supplies the application handle and a context without a
 * store, and lets a test plant or inspect the file directly. The tests cover a sequence of calls
 * sharing one file, a second handle on the same folder, damaged files, the size bound and a
 * failing rename. Contents are mostly compared as maps, so that key order does not matter.
 */
#include "lib/preferences.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "test_support.h"

namespace tarnwick::bridge {
namespace {

using testing::TempDir;

// The stored preferences, whatever order the file keeps them in.
std::map<std::string, std::string> as_map(const Json& values) {
  // A value that is not text is kept as its JSON dump, so it shows up as a mismatch in the
  // comparison instead of throwing.
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : values.items())
    out[key] = value.is_string() ? value.get<std::string>() : value.dump();
  return out;
}

// The commands as the page calls them, on a data directory of their own and
// with no store: preferences are read before any identity exists.
struct Prefs {
  // Must stay above app, whose initialiser uses dir.path(): members are initialised in the order
  // they are declared.
  TempDir dir;
  App app = testing::make_app({{"TARNWICK_DATA_DIR", (dir.path() / "data").string()}});
  identity::IdentityState identity;

  Result<Json> call(std::string_view command, const char* args) {
    Context ctx{app, nullptr, identity};
    return dispatch(command, Json::parse(args), ctx);
  }
  Json all() {
    // A failed read is recorded as a test failure and yields a null Json, so the caller can go on
    // without dereferencing an error.
    auto got = call("prefs_get_all", "{}");
    EXPECT_TRUE(got.ok()) << got.error();
    return got.ok() ? *got : Json();
  }
  std::filesystem::path file() const { return dir.path() / "data" / prefs::kFileName; }
  void write_file(const std::string& text) const {
    // The data folder does not exist until a command writes, so a test that plants a file first
    // has to create it.
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
};

TEST(Preferences, CommandsInTurn) {
  // One byte over each limit, the smallest size that must be refused: 129 bytes for the key and
  // 65537 for the value.
  const std::string long_key(prefs::kMaxKeyBytes + 1, 'k');
  const std::string long_value(prefs::kMaxValueBytes + 1, 'v');
  const std::string set_long_key = R"({"key":")" + long_key + R"(","value":"x"})";
  const std::string set_long_value = R"({"key":"tarnwick:x","value":")" + long_value + R"("})";
  struct Case {
    const char* command;
    std::string args;
    const char* error;  // nullptr: succeeds
    const char* after;  // prefs_get_all afterwards
  };
  // The rows build on each other: each `after` is the whole stored state once that row and all
  // those before it have run. Adding, removing or moving a row therefore changes what the later
  // ones must expect.
  const Case cases[] = {
      {"prefs_get_all", "{}", nullptr, "{}"},
      {"prefs_set", R"({"key":"tarnwick:theme","value":"light"})", nullptr, R"({"tarnwick:theme":"light"})"},
      {"prefs_set", R"({"key":"tarnwick:sounds","value":"false"})", nullptr,
       R"({"tarnwick:sounds":"false","tarnwick:theme":"light"})"},
      {"prefs_set", R"({"key":"tarnwick:theme","value":"dark"})", nullptr,
       R"({"tarnwick:sounds":"false","tarnwick:theme":"dark"})"},
      // Values are kept as given: the empty text and text in any script.
      {"prefs_set", R"({"key":"tarnwick:geo","value":""})", nullptr,
       R"({"tarnwick:geo":"","tarnwick:sounds":"false","tarnwick:theme":"dark"})"},
      {"prefs_set", R"({"key":"tarnwick:geo","value":"محمد 😂"})", nullptr,
       R"({"tarnwick:geo":"محمد 😂","tarnwick:sounds":"false","tarnwick:theme":"dark"})"},
      {"prefs_remove", R"({"key":"tarnwick:geo"})", nullptr, R"({"tarnwick:sounds":"false","tarnwick:theme":"dark"})"},
      {"prefs_remove", R"({"key":"tarnwick:never-set"})", nullptr,
       R"({"tarnwick:sounds":"false","tarnwick:theme":"dark"})"},
      // Refused calls change nothing.
      {"prefs_set", R"({"key":"","value":"x"})", "preference key: empty",
       R"({"tarnwick:sounds":"false","tarnwick:theme":"dark"})"},
      {"prefs_set", set_long_key, "preference key: too long", R"({"tarnwick:sounds":"false","tarnwick:theme":"dark"})"},
      {"prefs_set", set_long_value, "preference value: too long",
       R"({"tarnwick:sounds":"false","tarnwick:theme":"dark"})"},
      {"prefs_set", R"({"key":"tarnwick:bridge-session","value":"{\"token\":\"ab\"}"})",
       "preference key: the bridge session is not a preference",
       R"({"tarnwick:sounds":"false","tarnwick:theme":"dark"})"},
      {"prefs_remove", R"({"key":""})", "preference key: empty",
       R"({"tarnwick:sounds":"false","tarnwick:theme":"dark"})"},
      {"prefs_set", R"({"key":"tarnwick:theme"})", "command prefs_set missing required key value",
       R"({"tarnwick:sounds":"false","tarnwick:theme":"dark"})"},
      {"prefs_set", R"({"key":"tarnwick:theme","value":true})",
       "command prefs_set: invalid type for key value: expected text",
       R"({"tarnwick:sounds":"false","tarnwick:theme":"dark"})"},
  };
  // One fixture for the whole table, so the state carries over from row to row.
  Prefs p;
  for (const Case& c : cases) {
    // The arguments are cut to 80 bytes because one row carries a value of more than 64 KiB.
    SCOPED_TRACE(std::string(c.command) + " " + c.args.substr(0, 80));
    auto result = p.call(c.command, c.args.c_str());
    if (c.error == nullptr) {
      ASSERT_TRUE(result.ok()) << result.error();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
    }
    // Checked after refused calls as well, which shows that an error left the stored state as it
    // was.
    EXPECT_EQ(as_map(p.all()), as_map(Json::parse(c.after)));
  }
  // The file holds private data (where the user's relays and location are).
  EXPECT_EQ(testing::mode_of(p.file()), 0600);
  // The data folder was created by the first write, not by the fixture, so this mode is the one
  // the command gave it.
  EXPECT_EQ(testing::mode_of(p.file().parent_path()), 0700);
}

TEST(Preferences, SurviveARestartOfTheProgram) {
  Prefs p;
  ASSERT_TRUE(p.call("prefs_set", R"({"key":"tarnwick:theme","value":"light"})").ok());
  // A new process: a new application handle on the same folder, nothing cached.
  App again = testing::make_app({{"TARNWICK_DATA_DIR", (p.dir.path() / "data").string()}});
  identity::IdentityState identity;
  Context ctx{again, nullptr, identity};
  auto got = dispatch("prefs_get_all", Json::object(), ctx);
  ASSERT_TRUE(got.ok()) << got.error();
  // With a single key there is no order to allow for, so the exact text can be compared.
  EXPECT_EQ(got->dump(), R"({"tarnwick:theme":"light"})");
}

TEST(Preferences, ADamagedFileReadsAsNoPreferenceAndTheNextWriteReplacesIt) {
  struct Case {
    const char* name;
    std::string text;
    const char* read;
  };
  // Each text is planted as the file and `read` is what must come back. The last row is valid
  // JSON, but its 1048576 letters and 8 bytes of punctuation pass the file bound, so it is refused
  // for its size alone.
  const Case cases[] = {
      {"empty", "", "{}"},
      {"not JSON", "{\"tarnwick:theme\":", "{}"},
      {"not an object", R"(["tarnwick:theme","light"])", "{}"},
      // Values that are not text are dropped, the rest kept.
      {"mixed values", R"({"a":"x","b":1,"c":null,"d":{"e":"f"}})", R"({"a":"x"})"},
      {"too large", "{\"a\":\"" + std::string(prefs::kMaxFileBytes, 'x') + "\"}", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row, so that no row sees the file another one left.
    Prefs p;
    p.write_file(c.text);
    EXPECT_EQ(as_map(p.all()), as_map(Json::parse(c.read)));
    ASSERT_TRUE(p.call("prefs_set", R"({"key":"tarnwick:theme","value":"light"})").ok());
    // The write starts from what could be read, so entries that survived the reading stay: the
    // mixed row ends with both "a" and the theme.
    Json expected = Json::parse(c.read);
    expected["tarnwick:theme"] = "light";
    EXPECT_EQ(as_map(p.all()), as_map(expected));
  }
}

TEST(Preferences, TheFileHasABound) {
  Prefs p;
  // Each value is exactly at its own limit and so allowed; only the sum can fail. Fifteen take
  // 983040 bytes plus keys and punctuation, which fits in 1048576. A sixteenth brings the values
  // alone to 1048576, and the punctuation takes the text over.
  const std::string value(prefs::kMaxValueBytes, 'v');
  // Sixteen values of the largest size pass 1 MiB together.
  std::string error;
  int stored = 0;
  // Stops at the first refusal; twenty tries are more than the bound allows, so the loop is sure
  // to reach it.
  for (int i = 0; i < 20 && error.empty(); ++i) {
    const std::string args = R"({"key":"k)" + std::to_string(i) + R"(","value":")" + value + R"("})";
    auto result = p.call("prefs_set", args.c_str());
    if (result.ok())
      ++stored;
    else
      error = result.error();
  }
  EXPECT_EQ(error, "preferences: full");
  EXPECT_EQ(stored, 15);
  // The refused value was not stored in part: the file still holds just the successful ones.
  EXPECT_EQ(p.all().size(), static_cast<std::size_t>(stored));
  // Replacing a value with a shorter one still works.
  EXPECT_TRUE(p.call("prefs_set", R"({"key":"k0","value":"short"})").ok());
}

TEST(Preferences, AFailedWriteKeepsTheEarlierFile) {
  // Passes renames on to the real environment until `fail` is set, then reports a full disk. The
  // rename is the last step of an atomic write, so the new text has already gone to a temporary
  // file when it fails.
  struct FailRename : files::EnvWrapper {
    FailRename() : EnvWrapper(files::Env::default_env()) {}
    bool fail = false;
    std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to) override {
      if (fail) return std::make_error_code(std::errc::no_space_on_device);
      return target()->rename_file(from, to);
    }
  } env;
  // Declared after env, so it is destroyed first and its app never points to an environment that
  // is gone.
  Prefs p;
  p.app.env = &env;
  // Written while renames still work, so that there is an earlier file to lose.
  ASSERT_TRUE(p.call("prefs_set", R"({"key":"tarnwick:theme","value":"light"})").ok());
  env.fail = true;
  auto failed = p.call("prefs_set", R"({"key":"tarnwick:theme","value":"dark"})");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("preferences: failed to rename temp file: ", 0), 0U) << failed.error();
  // Removing rewrites the file as well, so it fails the same way and must keep the key.
  auto removed = p.call("prefs_remove", R"({"key":"tarnwick:theme"})");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(p.all().dump(), R"({"tarnwick:theme":"light"})");
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(p.file().parent_path())) ++entries;
  // The one entry is the preferences file itself.
  EXPECT_EQ(entries, 1U);
}

}  // namespace
}  // namespace tarnwick::bridge
