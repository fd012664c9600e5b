/*
 * Runs directory listing and chunked file reading against real entries in a temporary directory
 * per test. Some tests go through `call`, which sends a command and its JSON arguments to the
 * command table, so they also fix the reply's shape and the exact error text. Others use
 * `list_entries`, `read_chunk` and the text helpers directly, where plain C++ values are easier to
 * compare. The tests share no state: `call` builds a new application and identity state each time,
 * so what links two calls is what lies on disk.
 */
#include "lib/commands/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "files/files.h"
#include "files/support.h"
#include "test_support.h"

namespace tarnwick::files {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Creates the parent directories first, so a test can name a file without preparing its folder.
// The unnamed stream closes at the end of its statement, so the content can be read as soon as
// this returns.
void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Calls a handler through the command table with a given environment.
Result<Json> call(const std::string& command, const Json& args, std::map<std::string, std::string> env = {}) {
  // The application and the identity state are locals here and outlive the dispatch that uses them
  // through the context. No identity is loaded, which the file commands tested here do not need.
  const App app = testing::make_app(std::move(env));
  identity::IdentityState identity;
  bridge::Context ctx{app, nullptr, identity};
  return bridge::dispatch(command, args, ctx);
}

// Five entries are made and three come back, because both the file and the folder that begin with
// a dot are left out. "z" has the last name but the first place, so being a folder outranks the
// name.
TEST(ListDirectory, FoldersFirstThenByLowerCasedNameWithoutHiddenEntries) {
  TempDir dir;
  write(dir.path() / ".DS_Store", "x");
  write(dir.path() / "b.txt", "bb");
  write(dir.path() / "A.txt", "a");
  fs::create_directories(dir.path() / "z");
  fs::create_directories(dir.path() / ".hidden");
  auto listed = call("list_directory", {{"path", dir.path().string()}});
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 3U);
  EXPECT_EQ((*listed)[0]["name"], "z");
  EXPECT_EQ((*listed)[0]["is_dir"], true);
  EXPECT_EQ((*listed)[0]["path"], (dir.path() / "z").string());
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(
      (*listed)[1].dump(),
      Json({{"name", "A.txt"}, {"size", 1}, {"is_dir", false}, {"path", (dir.path() / "A.txt").string()}}).dump());
  EXPECT_EQ((*listed)[2]["name"], "b.txt");
  EXPECT_EQ((*listed)[2]["size"], 2);
}

TEST(ListDirectory, UnicodeLowerCasingAndLossyNames) {
  TempDir dir;
  // Full lower-casing: "Éclair" sorts with "éclair", the Greek capital
  // sigma as a small one, and "İ" (dotted capital I) lower-cases to two
  // code points, "i" and a combining dot (CC 87), which sorts after "iy".
  for (const char* name : {"\xc3\x89"
                           "clair2",
                           "\xc3\xa9"
                           "clair1",
                           "zeta",
                           "\xce\xa3"
                           "igma",
                           "\xc4\xb0x", "iy", "ix",
                           "Bad\xff"
                           "name"}) {
    // The name with the byte FF is not valid UTF-8, so this needs a file system that takes names
    // as plain bytes, as those of Linux usually do.
    write(dir.path() / name, "");
  }
  auto entries = list_entries(dir.path());
  ASSERT_TRUE(entries.ok()) << entries.error();
  std::vector<std::string> names;
  for (const FileEntry& e : *entries) names.push_back(e.name);
  // The names come back in their own letter case; lower-casing affects the order alone. That order
  // is by code point, so "zeta" (7A) comes before "é" (C3 A9), and that before the small sigma (CF
  // 83).
  EXPECT_EQ(names, (std::vector<std::string>{"Bad\xef\xbf\xbd"
                                             "name",
                                             "ix", "iy", "\xc4\xb0x", "zeta",
                                             "\xc3\xa9"
                                             "clair1",
                                             "\xc3\x89"
                                             "clair2",
                                             "\xce\xa3"
                                             "igma"}));
  // One name begins with "B", so its first byte is enough to find it. Its path holds the
  // replacement character just as the name does, and so differs from the bytes on disk.
  const auto bad = std::find_if(entries->begin(), entries->end(), [](const FileEntry& e) { return e.name[0] == 'B'; });
  EXPECT_EQ(bad->path, (dir.path() / "Bad\xef\xbf\xbd"
                                     "name")
                           .string());
}

TEST(ListDirectory, TextConversions) {
  struct Case {
    std::string in;
    std::string lossy;
    std::string lower;
  };
  // The last letter of the Greek row becomes CF 82, the final sigma, because it ends a word. In
  // the test above the sigma begins its word and becomes CF 83.
  const Case cases[] = {
      {"ABC", "ABC", "abc"},
      {"", "", ""},
      // A truncated four-byte sequence is one replacement; C0 is never
      // valid, so each byte is one.
      {"a\xf0\x90\x80"
       "b",
       "a\xef\xbf\xbd"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd"},
      // Final sigma in context; German sharp s stays.
      {"\xce\x9f\xce\xa3", "\xce\x9f\xce\xa3", "\xce\xbf\xcf\x82"},
      {"STRA\xc3\x9f"
       "E",
       "STRA\xc3\x9f"
       "E",
       "stra\xc3\x9f"
       "e"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.lossy) << c.in;
    // `lower_case` gets the output of `lossy_utf8`, so it is tested on well-formed UTF-8 even
    // where the row's input is broken.
    EXPECT_EQ(lower_case(lossy_utf8(c.in)), c.lower) << c.in;
  }
}

// If links were followed, "link" would count as a folder and come before "real". Described by
// itself it is no folder, so it sorts among the other entries, after "dangling".
TEST(ListDirectory, LinksAreDescribedByThemselves) {
  TempDir dir;
  fs::create_directories(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  fs::create_symlink("/nonexistent/target", dir.path() / "dangling");
  auto entries = list_entries(dir.path());
  ASSERT_TRUE(entries.ok()) << entries.error();
  ASSERT_EQ(entries->size(), 3U);
  EXPECT_EQ((*entries)[0].name, "real");
  EXPECT_EQ((*entries)[1].name, "dangling");
  // The size of a symbolic link is the length of its target text, here 19 bytes, whether or not
  // the target exists.
  EXPECT_EQ((*entries)[1].size, std::string("/nonexistent/target").size());
  EXPECT_EQ((*entries)[2].name, "link");
  EXPECT_FALSE((*entries)[2].is_dir);
}

TEST(ListDirectory, Errors) {
  TempDir dir;
  write(dir.path() / "file", "x");
  struct Case {
    fs::path path;
    const char* error;
  };
  // The text after the prefix is the system's own description: ENOTDIR for a path that is a file,
  // ENOENT for one that does not exist.
  const Case cases[] = {
      {dir.path() / "file", "failed to read directory: Not a directory"},
      {dir.path() / "missing", "failed to read directory: No such file or directory"},
  };
  for (const Case& c : cases) {
    auto result = call("list_directory", {{"path", c.path.string()}});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
  }
}

// One chunk as the sender gets it: Base64 of what `read_chunk` read.
Result<Json> read_base64(const std::string& path, std::int64_t offset, std::int64_t length) {
  // The casts would turn a negative number into a huge one, so callers pass values from zero up.
  // Negative arguments are tested through the command, whose argument check refuses them.
  auto bytes = read_chunk(path, static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length));
  if (!bytes) return std::move(bytes).take_error();
  return Json(base64_of(*bytes));
}

TEST(ReadFileChunk, CapsLengthAndEncodesBase64) {
  TempDir dir;
  std::string big(300000, '\0');
  // The pattern repeats every 256 bytes, since 7 is odd. A chunk read from a slightly wrong offset
  // therefore has different bytes.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  write(dir.path() / "big", big);
  write(dir.path() / "small", "hello world");
  const std::string big_path = (dir.path() / "big").string();
  const std::string small_path = (dir.path() / "small").string();
  struct Case {
    std::string path;
    std::int64_t offset;
    std::int64_t length;
    std::string base64;  // empty: only the size is checked
    std::size_t size;
  };
  // Reading at or past the end gives an empty chunk, not an error. The million-byte request stops
  // at the cap although the file has 300000 bytes: 262144 bytes make 87382 groups of four
  // characters, 349528 in all. At offset 299999 one byte is left, which Base64 pads to four
  // characters.
  const Case cases[] = {
      {small_path, 0, 5, "aGVsbG8=", 8}, {small_path, 6, 100, "d29ybGQ=", 8}, {small_path, 11, 10, "", 0},
      {small_path, 1000, 10, "", 0},     {small_path, 0, 0, "", 0},           {big_path, 0, 1000000, "", 349528},
      {big_path, 299999, 65536, "", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.offset) + " " + std::to_string(c.length));
    auto result = read_base64(c.path, c.offset, c.length);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->get<std::string>().size(), c.size);
    if (!c.base64.empty()) {
      EXPECT_EQ(*result, c.base64);
    }
  }
  auto chunk = read_chunk(big_path, 1000, 100);
  ASSERT_TRUE(chunk.ok());
  EXPECT_EQ(std::string(chunk->begin(), chunk->end()), big.substr(1000, 100));

  // A FIFO would block the reader until someone writes; this one has a
  // writer and three bytes waiting, so an unguarded read returns rather than
  // hangs the test.
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for both reading and writing does not wait for another process on Linux, and
  // keeps a writer present for the whole check.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "abc", 3), 3);
  struct Error {
    Json args;
    const char* error;
  };
  // Through the sender's command, which reads with `read_chunk`.
  const Error errors[] = {
      {{{"path", (dir.path() / "missing").string()}, {"offset", 0}, {"chunkSize", 1}, {"count", 1}},
       "failed to open file: No such file or directory"},
      {{{"path", dir.path().string()}, {"offset", 0}, {"chunkSize", 1}, {"count", 1}},
       "failed to open file: not a regular file"},
      {{{"path", "/dev/zero"}, {"offset", 0}, {"chunkSize", 1}, {"count", 1}},
       "failed to open file: not a regular file"},
      {{{"path", fifo.string()}, {"offset", 0}, {"chunkSize", 3}, {"count", 1}},
       "failed to open file: not a regular file"},
      {{{"path", small_path}, {"offset", -1}, {"chunkSize", 1}, {"count", 1}},
       "command read_file_chunks: invalid type for key offset: expected unsigned integer"},
      {{{"path", small_path}, {"offset", 0}, {"chunkSize", -1}, {"count", 1}},
       "command read_file_chunks: invalid type for key chunkSize: expected unsigned integer"},
  };
  // The last two rows name a readable file, so their errors can come only from the argument check.
  // The others must be refused for what the path is, even though /dev/zero and the FIFO have bytes
  // to give.
  for (const Error& e : errors) {
    auto result = call("read_file_chunks", e.args);
    ASSERT_FALSE(result.ok()) << e.args.dump();
    EXPECT_EQ(result.error(), e.error);
  }
  ::close(writer);
}

}  // namespace
}  // namespace tarnwick::files
