/*
 * Exercises the start of the native core on real directories: where the data directory and the
 * extension are found, how the store is set up, which file modes result and which leftovers are
 * removed. Most tests build an App from a map of environment variables, call set_up_store with a
 * string stream for its diagnostics, and then inspect the store or the folder. One test runs the
 * built program itself as a child process. Tests that load the extension finalise it before the
 * store is destroyed.
 */
#include "lib/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "test_support.h"
#include "util/utf8.h"

namespace tarnwick {
namespace {

using testing::TempDir;

// Creates missing parent folders, and replaces the content of a file that is already there.
void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

TEST(DataDir, ResolutionRules) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::filesystem::path expected;
  };
  // Each row gives the whole environment the App sees. A variable set to the empty text still wins
  // over HOME, whereas one that is not valid UTF-8 is passed over as if it were not set.
  const Case cases[] = {
      {"variable wins", {{"TARNWICK_DATA_DIR", "/srv/tw"}, {"HOME", "/home/a"}}, "/srv/tw"},
      {"relative taken literally", {{"TARNWICK_DATA_DIR", "rel/dir"}}, "rel/dir"},
      {"empty means working directory", {{"TARNWICK_DATA_DIR", ""}, {"HOME", "/home/a"}}, ""},
      {"invalid UTF-8 ignored",
       {{"TARNWICK_DATA_DIR", "bad\xff"}, {"HOME", "/home/a"}},
       "/home/a/.local/share/com.tarnwick.desktop"},
      {"XDG data home", {{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/a"}}, "/xdg/com.tarnwick.desktop"},
      {"relative XDG data home ignored",
       {{"XDG_DATA_HOME", "xdg"}, {"HOME", "/home/a"}},
       "/home/a/.local/share/com.tarnwick.desktop"},
      {"nothing known", {}, "."},
  };
  for (const Case& c : cases) {
    // Paths compare by their text, so "" and "." are different answers although both lead to the
    // working directory.
    EXPECT_EQ(data_dir(testing::make_app(c.env)), c.expected) << c.name;
  }
}

TEST(Utf8, Validation) {
  // Some refused rows are accepted ones cut short: "\xe2\x82" is "\xe2\x82\xac" without its last
  // byte, so an unfinished sequence at the end of the text must fail.
  const std::pair<std::string, bool> cases[] = {
      {"plain", true}, {"caf\xc3\xa9", true}, {"\xe2\x82\xac", true},  {"\xf0\x9f\x98\x80", true},  {"\xff", false},
      {"\xc3", false}, {"\xc0\xaf", false},   {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false}, {"\xe2\x82", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text;
}

TEST(ExtensionPath, BuildCopyWinsThenInstalledCopy) {
  TempDir dir;
  const auto build = dir.path() / "build";
  const auto resources = dir.path() / "resources";
  auto app = testing::make_app({}, build, resources);
  // Both folders are named but neither exists yet, which gives no path and no error.
  EXPECT_EQ(resolve_extension_path(app), std::nullopt);
  write_file(resources / "extensions" / kExtensionFileName, "x");
  EXPECT_EQ(resolve_extension_path(app), resources / "extensions" / kExtensionFileName);
  // From here both copies exist, so the answer shows which one is preferred.
  write_file(build / kExtensionFileName, "x");
  EXPECT_EQ(resolve_extension_path(app), build / kExtensionFileName);
  // The installed copy stays on disk, but without a resource directory it is no longer looked for.
  // Removing the build copy as well leaves nothing to find.
  app.resource_dir.reset();
  std::filesystem::remove(build / kExtensionFileName);
  EXPECT_EQ(resolve_extension_path(app), std::nullopt);
}

// The program loads the library from extensions/ beside itself and from
// nowhere else: a copy of it in another folder runs without replication
// until the library is put beside it.
TEST(ExtensionPath, TheProgramLoadsOnlyFromBesideItself) {
  TempDir dir;
  const auto program = dir.path() / "bin" / "tarnwick";
  std::filesystem::create_directories(program.parent_path());
  // The binary is copied because the search starts from where the program lies; run from its own
  // folder it could find a library there.
  std::filesystem::copy_file(TARNWICK_BINARY, program);
  const auto diagnostics = [&] {
    // Empty standard input ends the request loop at once, so the child only starts and exits. Its
    // error output is joined to standard output because popen captures only the latter.
    const std::string command =
        "TARNWICK_DATA_DIR='" + (dir.path() / "data").string() + "' '" + program.string() + "' --stdio </dev/null 2>&1";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r"); pipe != nullptr) {
      char buffer[4096];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
      // Waits for the child and checks its exit status, so a crash is not mistaken for missing
      // diagnostics.
      EXPECT_EQ(::pclose(pipe), 0) << out;
    }
    return out;
  };
  const std::string without = diagnostics();
  // Only the beginning is compared: finalising fails without the extension, so an exit message may
  // follow this line.
  EXPECT_TRUE(without.starts_with("[db] cr-sqlite extension not found, running without CRDT sync\n")) << without;
  std::filesystem::create_directories(program.parent_path() / "extensions");
  std::filesystem::copy_file(testing::extension_path(), program.parent_path() / "extensions" / kExtensionFileName);
  // The whole output is compared here, so an error at exit would fail the test too.
  EXPECT_EQ(diagnostics(), "[db] cr-sqlite extension loaded, CRR enabled\n");
}

TEST(SetUp, CreatesMissingDataDirAndStoreWithoutExtension) {
  TempDir dir;
  // Several missing levels, so set-up has to create the parents as well as the folder itself.
  const auto data = dir.path() / "a" / "b" / "c";
  std::ostringstream diag;
  auto store = set_up_store(testing::make_app({{"TARNWICK_DATA_DIR", data.string()}}), diag);
  ASSERT_TRUE(store.ok()) << store.error();
  EXPECT_TRUE(std::filesystem::exists(data / "tarnwick.db"));
  EXPECT_EQ(diag.str(), "[db] cr-sqlite extension not found, running without CRDT sync\n");

  std::ostringstream errors;
  finalize_on_exit(store->get(), errors);
  // Without the extension SQLite has no crsql_finalize function, so the exit step reports an
  // error. rfind with position 0 tests for a prefix, which leaves SQLite's own wording open.
  EXPECT_EQ(errors.str().rfind("[db] crsql_finalize error on exit: ", 0), 0U) << errors.str();
}

TEST(SetUp, LoadsTheRealExtensionAndFinalizesCleanly) {
  TempDir dir;
  std::ostringstream diag;
  // The folder of the real library is passed as the build directory, the first place searched.
  auto app = testing::make_app({{"TARNWICK_DATA_DIR", dir.path().string()}}, testing::extension_path().parent_path());
  auto store = set_up_store(app, diag);
  ASSERT_TRUE(store.ok()) << store.error();
  EXPECT_EQ(diag.str(), "[db] cr-sqlite extension loaded, CRR enabled\n");
  {
    // Held only inside this block, so it is released before finalize_on_exit uses the store.
    auto lock = (*store)->lock();
    ASSERT_TRUE(lock.ok());
    EXPECT_EQ(testing::query_text(**lock, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(testing::query_int(**lock, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(testing::query_text(**lock, "SELECT table_name FROM _crr_meta WHERE enabled = 1"), "messages");
  }
  std::ostringstream errors;
  finalize_on_exit(store->get(), errors);
  EXPECT_EQ(errors.str(), "");
}

TEST(SetUp, SecondStartIsHarmless) {
  TempDir dir;
  auto app = testing::make_app({{"TARNWICK_DATA_DIR", dir.path().string()}}, testing::extension_path().parent_path());
  // Both rounds use the same folder: the first creates the store, the second opens it and runs the
  // migrations again over a finished schema.
  for (int run = 0; run < 2; ++run) {
    std::ostringstream diag;
    auto store = set_up_store(app, diag);
    ASSERT_TRUE(store.ok()) << store.error();
    // Declared after store, so it is released before the store is destroyed at the end of the
    // round.
    auto lock = (*store)->lock();
    ASSERT_TRUE(lock.ok());
    EXPECT_EQ(testing::query_int(**lock, "PRAGMA user_version"), 22);
    // The row is inserted in the first round only. A count of 1 in the second shows that starting
    // again neither dropped nor repeated it.
    if (run == 0) {
      ASSERT_TRUE((*lock)->exec("INSERT INTO messages (id) VALUES ('01A')").ok());
    }
    EXPECT_EQ(testing::query_int(**lock, "SELECT count(*) FROM messages"), 1);
    // Called directly because this test does not go through finalize_on_exit; it has to happen
    // while the connection is open.
    EXPECT_TRUE((*lock)->exec("SELECT crsql_finalize()").ok());
  }
}

// The store and the identity files hold private data: other users of the
// machine may not read them, even under the usual umask 022.
TEST(SetUp, DataDirAndFilesAreReadableByTheOwnerOnly) {
  // Under this mask an ordinary new folder gets 0755 and a file 0644, so the stricter modes below
  // must come from set-up itself.
  const testing::ScopedUmask umask(022);
  TempDir dir;
  const auto fresh = dir.path() / "new" / "data";
  {
    std::ostringstream diag;
    auto store = set_up_store(testing::make_app({{"TARNWICK_DATA_DIR", fresh.string()}}), diag);
    ASSERT_TRUE(store.ok()) << store.error();
    auto lock = (*store)->lock();
    // A committed write makes sure that the write-ahead log and its shared-memory file exist to be
    // checked.
    ASSERT_TRUE((*lock)->exec("CREATE TABLE t (x); INSERT INTO t VALUES (1);").ok());
    EXPECT_EQ(testing::mode_of(fresh), 0700);
    EXPECT_EQ(testing::mode_of(fresh.parent_path()), 0755) << "only the data directory itself is private";
    // Checked while the store is open, since SQLite normally deletes the -wal and -shm files when
    // the last connection closes.
    for (const char* name : {"tarnwick.db", "tarnwick.db-wal", "tarnwick.db-shm"}) {
      EXPECT_EQ(testing::mode_of(fresh / name), 0600) << name;
    }
  }

  // An older install made everything readable by all: start-up tightens it
  // and leaves other files alone.
  const auto old = dir.path() / "old";
  // Spelled out here and not taken from the constants, so a renamed file would make this test
  // fail. It must follow the list of private files in startup.cc.
  const char* private_files[] = {"username.txt",     "identity.verifier", "display_name.txt",
                                 "identity.key.enc", "identity.key",      "tarnwick.db",
                                 "tarnwick.db-wal",  "tarnwick.db-shm",   "tarnwick.db-journal"};
  std::filesystem::create_directories(old);
  ASSERT_EQ(::chmod(old.c_str(), 0755), 0);
  for (const char* name : private_files) {
    // A one-letter file in place of the store would also stop set-up, as it is no database.
    if (std::string_view(name).starts_with("tarnwick.db")) continue;  // SQLite makes these
    write_file(old / name, "x");
    ASSERT_EQ(::chmod((old / name).c_str(), 0644), 0);
  }
  write_file(old / "notes.txt", "x");
  ASSERT_EQ(::chmod((old / "notes.txt").c_str(), 0644), 0);
  {
    std::ostringstream diag;
    auto store = set_up_store(testing::make_app({{"TARNWICK_DATA_DIR", old.string()}}), diag);
    ASSERT_TRUE(store.ok()) << store.error();
  }
  EXPECT_EQ(testing::mode_of(old), 0700);
  for (const char* name : private_files) {
    // The journal files may be absent once the store is closed, so only those present are checked.
    if (std::filesystem::exists(old / name)) {
      EXPECT_EQ(testing::mode_of(old / name), 0600) << name;
    }
  }
  EXPECT_EQ(testing::mode_of(old / "notes.txt"), 0644);
  // A store from before, made readable by all, is tightened too.
  ASSERT_EQ(::chmod((old / "tarnwick.db").c_str(), 0644), 0);
  {
    std::ostringstream diag;
    // The store is a temporary and is closed again at the end of the statement.
    ASSERT_TRUE(set_up_store(testing::make_app({{"TARNWICK_DATA_DIR", old.string()}}), diag).ok());
  }
  EXPECT_EQ(testing::mode_of(old / "tarnwick.db"), 0600);
}

// A crash in the middle of writing an identity file leaves its temporary
// copy; the next start removes those and nothing else.
TEST(SetUp, RemovesTemporaryFilesOfInterruptedWrites) {
  TempDir dir;
  // The names come from the stem of each identity file plus ".tmp": "identity.key" gives
  // "identity.tmp", while "identity.key.enc" loses only its last extension and gives
  // "identity.key.tmp". A dot and digits may follow, as in "display_name.tmp.2".
  const char* leftovers[] = {"username.tmp", "identity.tmp", "identity.key.tmp", "display_name.tmp.2",
                             "credentials.tmp.17"};
  // Near misses: "username.tmp.bak" ends in letters, "identity.tmp." has no digits after the dot,
  // and "photo" is not the stem of an identity file.
  const char* kept[] = {"notes.tmp", "username.tmp.bak", "identity.tmp.", "photo.tmp.1", "username.txt"};
  for (const char* name : leftovers) write_file(dir.path() / name, "secret");
  for (const char* name : kept) write_file(dir.path() / name, "mine");
  // The name fits the pattern exactly, so only the test for a regular file keeps this folder.
  std::filesystem::create_directory(dir.path() / "identity.tmp.3");
  std::ostringstream diag;
  ASSERT_TRUE(set_up_store(testing::make_app({{"TARNWICK_DATA_DIR", dir.path().string()}}), diag).ok());
  for (const char* name : leftovers) EXPECT_FALSE(std::filesystem::exists(dir.path() / name)) << name;
  for (const char* name : kept) EXPECT_TRUE(std::filesystem::exists(dir.path() / name)) << name;
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "identity.tmp.3")) << "only files are removed";
}

TEST(SetUp, Failures) {
  TempDir dir;
  write_file(dir.path() / "file", "not a folder");
  // The file exists under the right name, so the search finds it and the failure comes from
  // loading it.
  write_file(dir.path() / "damaged" / kExtensionFileName, "not a shared library");

  struct Case {
    const char* name;
    App app;
    const char* prefix;
  };
  // The first row needs a folder below a regular file, which cannot be created. The second gets
  // past the folder and the store, and fails only at the extension.
  const Case cases[] = {
      {"data dir below a file", testing::make_app({{"TARNWICK_DATA_DIR", (dir.path() / "file" / "sub").string()}}),
       "failed to create data dir: "},
      {"damaged extension",
       testing::make_app({{"TARNWICK_DATA_DIR", (dir.path() / "d1").string()}}, dir.path() / "damaged"),
       "failed to load cr-sqlite extension: "},
  };
  for (const Case& c : cases) {
    std::ostringstream diag;
    auto store = set_up_store(c.app, diag);
    ASSERT_FALSE(store.ok()) << c.name;
    // Only the prefix is compared; the rest is the text of the system or of SQLite.
    EXPECT_EQ(store.error().rfind(c.prefix, 0), 0U) << c.name << ": " << store.error();
  }
}

TEST(SetUp, DevelopmentCopyIsPreferredOverADamagedInstalledCopy) {
  TempDir dir;
  // Choosing this copy would make set-up fail, as the damaged row above shows, so success proves
  // that the build copy was taken.
  write_file(dir.path() / "resources" / "extensions" / kExtensionFileName, "damaged");
  auto app = testing::make_app({{"TARNWICK_DATA_DIR", (dir.path() / "data").string()}},
                               testing::extension_path().parent_path(), dir.path() / "resources");
  std::ostringstream diag;
  auto store = set_up_store(app, diag);
  ASSERT_TRUE(store.ok()) << store.error();
  auto lock = (*store)->lock();
  EXPECT_TRUE((*lock)->exec("SELECT crsql_finalize()").ok());
}

}  // namespace
}  // namespace tarnwick
