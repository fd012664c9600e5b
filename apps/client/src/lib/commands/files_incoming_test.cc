/*
 * Tests receiving a file in parts, reading one in chunks and serving previews of saved images, on
 * real files in temporary folders. Most calls go through the command table by way of Receiver, so
 * argument binding and the exact error texts are covered too. A typical test puts chunks, finishes
 * the part, then checks both the reply and the names left in the desktop folder, since a leftover
 * part counts as a failure. The stale part and failing environment tests call the files functions
 * directly, because they need control over file times or over single file system steps.
 */
#include "files/incoming.h"
#include "lib/commands/files.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>

#include "host/server.h"
#include "test_support.h"

namespace tarnwick::files {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using testing::TempDir;

// 32 lower-case hex digits, the form a part id must have; the same digits in upper case are
// refused in the Refusals test. As the default of put and finish it makes calls without an id work
// on one part.
const std::string kPart = "0123456789abcdef0123456789abcdef";

// Makes missing parent folders and replaces existing content. The temporary stream is closed at
// the end of its statement, so the content can be read back right after the call.
void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sorted because directory iteration has no fixed order. Hidden names are included, which is how
// the tests notice a part left behind.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string b64(const std::string& bytes) {
  // The length macro counts the terminating zero byte that sodium writes: four input bytes need 8
  // characters plus 1. The resize below drops that byte, which would otherwise end up in the JSON
  // text.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A home folder whose desktop receives the files, and calls through the
// command table with that environment.
struct Receiver {
  // The member order matters: desktop and app are initialised from home, and ctx from the members
  // before it. The null store in ctx shows that these commands run without a database, and the
  // registry passed last is what lets finish_file_part hand out previews.
  TempDir home;
  fs::path desktop = home.path() / "Desktop";
  App app = testing::make_app({{"HOME", home.path().string()}});
  identity::IdentityState identity;
  ReceivedFiles received;
  bridge::Context ctx{app, nullptr, identity, &received};

  Result<Json> call(const std::string& command, const Json& args) { return bridge::dispatch(command, args, ctx); }
  // Takes raw bytes and encodes them here. Chunks in one call are laid end to end from the offset,
  // so "5678" and "9" at 4 fill bytes 4 to 8.
  Result<Json> put(std::uint64_t offset, std::vector<std::string> chunks, const std::string& part = kPart) {
    Json list = Json::array();
    for (auto& c : chunks) list.push_back(b64(c));
    return call("write_file_part", {{"partId", part}, {"offset", offset}, {"chunks", list}});
  }
  Result<Json> finish(const std::string& name, std::uint64_t size, const std::string& part = kPart) {
    return call("finish_file_part", {{"partId", part}, {"name", name}, {"size", size}});
  }
};

// Number 0 leaves the name alone; others go before the last dot. A leading dot starts a stem, not
// an extension, so ".profile" gets its number at the end, while the bare dot of "a." still counts
// as an extension.
TEST(NumberedName, StemNumberExtension) {
  struct Case {
    const char* name;
    int n;
    const char* expected;
  };
  const Case cases[] = {
      {"a.txt", 0, "a.txt"},
      {"a.txt", 1, "a (1).txt"},
      {"notes", 2, "notes (2)"},
      {".profile", 1, ".profile (1)"},
      {"archive.tar.gz", 3, "archive.tar (3).gz"},
      {"a.", 1, "a (1)."},
  };
  for (const Case& c : cases) EXPECT_EQ(numbered_name(c.name, c.n), c.expected) << c.name << " " << c.n;
}

TEST(ReceivedPart, ChunksInAnyOrderMakeTheFileUnderAFreeName) {
  Receiver r;
  // With the plain name and number 1 both taken, the received file has to end up as number 2.
  write(r.desktop / "report.pdf", "the user's own");
  write(r.desktop / "report (1).pdf", "also the user's");
  // The second chunk first; each chunk lands at its own offset.
  ASSERT_TRUE(r.put(4, {"5678", "9"}).ok());
  ASSERT_TRUE(r.put(0, {"1234"}).ok());
  // Until it is finished, the part sits under a hidden name in the same folder as the final file.
  EXPECT_TRUE(fs::exists(r.desktop / (".tarnwick-" + kPart + ".part")));
  auto saved = r.finish("report.pdf", 9);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ((*saved)["path"], (r.desktop / "report (2).pdf").string());
  EXPECT_EQ((*saved)["preview"], nullptr);
  EXPECT_EQ(read(r.desktop / "report (2).pdf"), "123456789");
  EXPECT_EQ(read(r.desktop / "report.pdf"), "the user's own");
  EXPECT_EQ(read(r.desktop / "report (1).pdf"), "also the user's");
  EXPECT_EQ(names_in(r.desktop), (std::vector<std::string>{"report (1).pdf", "report (2).pdf", "report.pdf"}));
  // The part is gone: finishing it again fails and saves nothing twice.
  auto again = r.finish("report.pdf", 9);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "failed to open part: No such file or directory");
  EXPECT_EQ(names_in(r.desktop).size(), 3U);
}

TEST(ReceivedPart, Refusals) {
  Receiver r;
  fs::create_directories(r.desktop);
  // Lies one level above the desktop folder, where the name "../outside" would lead if it were
  // followed.
  write(r.home.path() / "outside", "secret");
  struct Case {
    const char* name;
    // The calls are stored and run in the loop below, so that a failure is reported under the name
    // of its case.
    std::function<Result<Json>()> run;
    const char* error;
  };
  const Case cases[] = {
      {"part id with a path", [&] { return r.put(0, {"x"}, "../../outside"); }, "invalid part id"},
      {"upper-case part id", [&] { return r.put(0, {"x"}, "0123456789ABCDEF0123456789ABCDEF"); }, "invalid part id"},
      {"bad Base64",
       [&] {
         return r.call("write_file_part", {{"partId", kPart}, {"offset", 0}, {"chunks", Json::array({"@@@"})}});
       },
       "invalid Base64 in chunk"},
      {"Base64 without padding",
       [&] {
         return r.call("write_file_part", {{"partId", kPart}, {"offset", 0}, {"chunks", Json::array({"YQ"})}});
       },
       "invalid Base64 in chunk"},
      {"negative offset",
       [&] {
         return r.call("write_file_part", {{"partId", kPart}, {"offset", -1}, {"chunks", Json::array()}});
       },
       "command write_file_part: invalid type for key offset: expected unsigned integer"},
      {"name with a slash", [&] { return r.finish("../outside", 1); }, "invalid file name"},
      {"name ..", [&] { return r.finish("..", 1); }, "invalid file name"},
      {"empty name", [&] { return r.finish("", 1); }, "invalid file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
  }
  // Checked after all the cases: the file outside is untouched, and no refused call left a part or
  // a saved file on the desktop.
  EXPECT_EQ(read(r.home.path() / "outside"), "secret");
  EXPECT_TRUE(names_in(r.desktop).empty());
}

TEST(ReceivedPart, WrongSizeOrLinkedPartIsRemovedNotSaved) {
  Receiver r;
  ASSERT_TRUE(r.put(0, {"abc"}).ok());
  // Three bytes were written but four are announced. The mismatch fails the call and also removes
  // the part, so the folder is empty afterwards.
  auto short_file = r.finish("a.txt", 4);
  ASSERT_FALSE(short_file.ok());
  EXPECT_EQ(short_file.error(), "received file has 3 bytes, expected 4");
  EXPECT_TRUE(names_in(r.desktop).empty());

  // A link put in the part's place is not followed for writing.
  write(r.home.path() / "victim", "original");
  // The link has exactly the name the part would have, so put meets it when opening the part. The
  // expected text is the system's message for ELOOP.
  fs::create_symlink(r.home.path() / "victim", r.desktop / (".tarnwick-" + kPart + ".part"));
  auto linked = r.put(0, {"evil"});
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error(), "failed to open part: Too many levels of symbolic links");
  EXPECT_EQ(read(r.home.path() / "victim"), "original");
  // Discarding removes the link itself; its target keeps its content, as checked below.
  ASSERT_TRUE(r.call("discard_file_part", {{"partId", kPart}}).ok());
  EXPECT_TRUE(names_in(r.desktop).empty());
  EXPECT_EQ(read(r.home.path() / "victim"), "original");
  // Discarding what is not there is no error.
  EXPECT_TRUE(r.call("discard_file_part", {{"partId", kPart}}).ok());
}

TEST(ReceivedPart, StalePartsAreRemovedFreshOnesKept) {
  TempDir dir;
  const auto part = [&](const std::string& id) { return dir.path() / (".tarnwick-" + id + ".part"); };
  const std::string fresh(32, 'a');
  const std::string stale(32, 'b');
  for (const auto& id : {fresh, stale}) write(part(id), "x");
  write(dir.path() / ".tarnwick-notanid.part", "x");
  write(dir.path() / "holiday.part", "x");
  write(dir.path() / "keep.txt", "x");
  // Three files are made an hour old, well past the ten-minute limit, but just one of them also
  // has a valid part name. That one is removed and counted, while the fresh part stays because of
  // its age and the other two because of their names.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& p : {part(stale), dir.path() / ".tarnwick-notanid.part", dir.path() / "holiday.part"}) {
    fs::last_write_time(p, old);
  }
  EXPECT_EQ(remove_stale_parts(dir.path(), std::chrono::minutes(10)), 1);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".tarnwick-" + fresh + ".part", ".tarnwick-notanid.part",
                                                            "holiday.part", "keep.txt"}));
}

TEST(ReceivedPart, FailedRenameOrFolderSyncReported) {
  // Passes calls on to the default environment except for the step under test. The folder sync
  // fails in both runs, but with fail_rename set the rename fails first, so each run reports a
  // different error.
  struct FailingEnv : EnvWrapper {
    bool fail_rename;
    explicit FailingEnv(bool rename) : EnvWrapper(Env::default_env()), fail_rename(rename) {}
    std::error_code rename_no_replace(const fs::path& from, const fs::path& to) override {
      if (fail_rename) return std::make_error_code(std::errc::io_error);
      return EnvWrapper::rename_no_replace(from, to);
    }
    std::error_code sync_dir(const fs::path&) override { return std::make_error_code(std::errc::io_error); }
  };
  for (bool rename : {true, false}) {
    SCOPED_TRACE(rename ? "rename" : "folder sync");
    TempDir home;
    const fs::path desktop = home.path() / "Desktop";
    const std::vector<std::uint8_t> bytes = {'h', 'i'};
    // The desktop folder does not exist yet; writing the first part creates it.
    ASSERT_TRUE(write_part(desktop, kPart, 0, std::span(&bytes, 1)).ok());
    FailingEnv env(rename);
    auto saved = finish_part(env, desktop, kPart, "hi.txt", 2);
    if (rename) {
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.error(), "failed to rename temp file: Input/output error");
      // A failed rename leaves neither the part nor a file under the final name.
      EXPECT_TRUE(names_in(desktop).empty());
    } else {
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.error(), "failed to sync folder: Input/output error");
      // The sync comes after the rename, so the file already has its final name and stays there
      // although the call reports an error.
      EXPECT_EQ(names_in(desktop), std::vector<std::string>{"hi.txt"});
    }
  }
}

TEST(ReadFileChunks, ConsecutiveChunksFromOneOpen) {
  TempDir dir;
  std::string content(10, '\0');
  // Fills the file with "abcdefghij", so that an expected chunk shows its offset by its letters.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i);
  write(dir.path() / "f", content);
  Receiver r;
  struct Case {
    std::uint64_t offset, size, count;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {0, 4, 3, {b64("abcd"), b64("efgh"), b64("ij")}},
      {4, 4, 1, {b64("efgh")}},
      {8, 4, 5, {b64("ij")}},
      {10, 4, 2, {}},
      {99, 4, 2, {}},
      {0, 4, 0, {}},
  };
  // Asking past the end is no error: offset 8 with five chunks of 4 gives just "ij", and offsets
  // 10 and 99 give an empty list, as does a count of 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size) + "x" + std::to_string(c.count));
    auto got = r.call(
        "read_file_chunks",
        {{"path", (dir.path() / "f").string()}, {"offset", c.offset}, {"chunkSize", c.size}, {"count", c.count}});
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->get<std::vector<std::string>>(), c.expected);
  }
  struct Error {
    std::uint64_t size, count;
    const char* error;
  };
  const Error errors[] = {
      {0, 1, "chunkSize must be 1 to 262144"},
      {262145, 1, "chunkSize must be 1 to 262144"},
      {65536, 65, "more than 4194304 bytes asked for at once"},
  };
  // The sizes sit just outside the limits: 0 and 262145 miss the range by one, and 65 chunks of
  // 65536 bytes are one chunk more than the 64 that fit into 4194304.
  for (const Error& e : errors) {
    auto got =
        r.call("read_file_chunks",
               {{"path", (dir.path() / "f").string()}, {"offset", 0}, {"chunkSize", e.size}, {"count", e.count}});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), e.error);
  }
  auto folder =
      r.call("read_file_chunks", {{"path", dir.path().string()}, {"offset", 0}, {"chunkSize", 4}, {"count", 1}});
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "failed to open file: not a regular file");
}

// Only images a transfer saved are served, and only while they are the
// file that was saved.
TEST(ReceivedPreview, ServesTheSavedImageAndNothingElse) {
  Receiver r;
  ASSERT_TRUE(r.put(0, {"PNGDATA"}).ok());
  // The upper-case extension checks that the image type is recognised whatever the case of the
  // letters.
  auto saved = r.finish("cat.PNG", 7);
  ASSERT_TRUE(saved.ok()) << saved.error();
  const std::string preview = (*saved)["preview"];
  ASSERT_EQ(preview.rfind("/received/", 0), 0U);
  // A token is 64 characters long, so the made-up one of 64 letters below has the right length and
  // is refused for being unknown.
  ASSERT_EQ(preview.size(), std::string("/received/").size() + 64);

  const auto get = [&](const std::string& target) {
    // The 11 is Beast's way of writing HTTP version 1.1. The request goes straight to the serving
    // function, without a socket.
    http::request<http::string_body> req(http::verb::get, target, 11);
    return host::serve_received(r.received, req);
  };
  auto ok = get(preview);
  EXPECT_EQ(ok.result(), http::status::ok);
  EXPECT_EQ(ok.body(), "PNGDATA");
  EXPECT_EQ(ok[http::field::content_type], "image/png");
  EXPECT_EQ(ok["X-Content-Type-Options"], "nosniff");

  EXPECT_EQ(get("/received/" + std::string(64, 'a')).result(), http::status::not_found);
  EXPECT_EQ(get("/received/").result(), http::status::not_found);
  EXPECT_EQ(get(preview + "/../x").result(), http::status::not_found);

  // A file that is not an image gets no preview.
  ASSERT_TRUE(r.put(0, {"text"}).ok());
  // The part id was used for the image before; once that part is finished, the same id can start a
  // new one.
  auto text = r.finish("cat.txt", 4);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ((*text)["preview"], nullptr);

  // Replaced by another file (or a link) under the same name: not served.
  const fs::path path = (*saved)["path"].get<std::string>();
  // Kept aside, so that its inode cannot be handed to the new file.
  fs::rename(path, r.home.path() / "kept");
  write(r.home.path() / "secret", "secret");
  // The saved path now leads to another file through a link, so the token must stop working
  // although the path still opens.
  fs::create_symlink(r.home.path() / "secret", path);
  EXPECT_EQ(get(preview).result(), http::status::not_found);
  // The link has to go first: write would follow it and overwrite the file it points to, instead
  // of putting a new regular file at the saved path.
  fs::remove(path);
  write(path, "other");
  EXPECT_EQ(get(preview).result(), http::status::not_found);
}

}  // namespace
}  // namespace tarnwick::files
