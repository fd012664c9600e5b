/*
 * Tests the desktop lookup, saving below a folder and the atomic write against real temporary
 * folders. Most tests walk a table of cases, with SCOPED_TRACE or a message naming the row that
 * failed. SaveFixture chains desktop_dir and save_into the way a caller would, using a map in
 * place of the process environment. Failures and the order of steps come from EnvWrapper
 * subclasses that override single operations and pass the rest to the real environment. Folder
 * listings after a save show whether a temporary file or an unwanted folder was left behind.
 */
#include "files/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "files/support.h"
#include "test_support.h"

namespace tarnwick::files {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Creates the parent folders first, since ofstream does not, and truncates an existing file. The
// stream is a temporary, so the content is flushed and closed when the statement ends.
void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened also reads as an empty string, so a test for an empty file has to
// check its existence separately.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sorted because directory_iterator gives no fixed order. Subfolders are named but not entered.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The lambda owns its map, so the returned function stays valid after the argument is gone.
Getenv env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A view, not a copy: `text` must outlive the span. A temporary string lasts until the end of the
// full expression, which covers a call that takes the span as an argument.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(DesktopDir, FromUserDirsOrTheHomeDesktop) {
  struct Case {
    const char* name;
    std::string user_dirs;  // empty: no file
    bool xdg_config_home;
    std::string expected;  // relative to HOME unless absolute
  };
  // The second assignment of the "later line wins" row is indented, so that row also covers the
  // skipping of leading blanks. The "other variable" row differs from the key by one letter before
  // the equals sign.
  const Case cases[] = {
      {"no configuration", "", false, "Desktop"},
      {"home-relative", "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n",
       false, "Schreibtisch"},
      {"from XDG_CONFIG_HOME", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n", true, "Bureau"},
      {"absolute", "XDG_DESKTOP_DIR=\"/srv/desk\"\n", false, "/srv/desk"},
      {"home itself", "XDG_DESKTOP_DIR=\"$HOME\"\n", false, ""},
      {"later line wins", "XDG_DESKTOP_DIR=\"$HOME/One\"\n  XDG_DESKTOP_DIR=\"$HOME/Two\"\n", false, "Two"},
      {"escaped quote", "XDG_DESKTOP_DIR=\"$HOME/My \\\"Desk\\\"\"\n", false, "My \"Desk\""},
      {"relative value ignored", "XDG_DESKTOP_DIR=\"Desk\"\n", false, "Desktop"},
      {"unquoted value ignored", "XDG_DESKTOP_DIR=$HOME/Desk\n", false, "Desktop"},
      {"other variable ignored", "XDG_DESKTOP_DIRX=\"$HOME/X\"\n", false, "Desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New folders for each row, so a user-dirs file from one case cannot answer for the next.
    TempDir home;
    TempDir config;
    std::map<std::string, std::string> vars{{"HOME", home.path().string()}};
    // The file is then written only below `config` and not below ~/.config, so finding it proves
    // that the variable was honoured.
    if (c.xdg_config_home) vars["XDG_CONFIG_HOME"] = config.path().string();
    if (!c.user_dirs.empty()) {
      write((c.xdg_config_home ? config.path() : home.path() / ".config") / "user-dirs.dirs", c.user_dirs);
    }
    auto dir = desktop_dir(env_of(vars));
    ASSERT_TRUE(dir.ok()) << dir.error();
    // An empty expectation means the home folder itself. It is handled apart because joining an
    // empty path would add a trailing slash, and the paths would compare unequal.
    const fs::path expected = c.expected.starts_with('/') ? fs::path(c.expected)
                              : c.expected.empty()        ? home.path()
                                                          : home.path() / c.expected;
    EXPECT_EQ(*dir, expected);
  }
  TempDir home;
  auto answered = desktop_dir(env_of({{"HOME", home.path().string()}}));
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(*answered, home.path() / "Desktop");
}

// The members are initialised in the order declared, and each path builds on the one before it, so
// `root` must stay first. No user-dirs file is written, so desktop_dir answers home / "Desktop",
// the same folder as `desktop`.
struct SaveFixture {
  TempDir root;
  fs::path home = root.path() / "home";
  fs::path desktop = home / "Desktop";
  std::map<std::string, std::string> env{{"HOME", home.string()}};
  SaveFixture() { fs::create_directories(desktop); }
  Status save(const fs::path& path, const std::string& content) { return save_to_desktop(env, path, content); }
  // Writes under the desktop folder that `vars` name.
  static Status save_to_desktop(const std::map<std::string, std::string>& vars, const fs::path& path,
                                const std::string& content) {
    auto base = desktop_dir(env_of(vars));
    // A failed lookup is returned as the status of the save, so a test sees errors of both steps
    // in one place.
    if (!base) return std::move(base).take_error();
    return save_into(*Env::default_env(), *base, path, bytes_of(content));
  }
};

TEST(SaveFile, WritesInsideTheDesktopAndReplacesAtomically) {
  SaveFixture f;
  ASSERT_TRUE(f.save(f.desktop / "photo.jpg", "first").ok());
  EXPECT_EQ(read(f.desktop / "photo.jpg"), "first");
  ASSERT_TRUE(f.save(f.desktop / "photo.jpg", "second").ok());
  EXPECT_EQ(read(f.desktop / "photo.jpg"), "second");
  // Missing folders are created; an empty list makes an empty file.
  ASSERT_TRUE(f.save(f.desktop / "in" / "nested" / "notes", "").ok());
  EXPECT_TRUE(fs::is_regular_file(f.desktop / "in" / "nested" / "notes"));
  EXPECT_EQ(fs::file_size(f.desktop / "in" / "nested" / "notes"), 0U);
  // A target ending in .tmp and an unrelated file in the temporary file's
  // place are both left intact by the write.
  write(f.desktop / "report.tmp", "keep me");
  ASSERT_TRUE(f.save(f.desktop / "report.pdf", "pdf").ok());
  EXPECT_EQ(read(f.desktop / "report.tmp"), "keep me");
  ASSERT_TRUE(f.save(f.desktop / "report.tmp", "new tmp").ok());
  EXPECT_EQ(read(f.desktop / "report.tmp"), "new tmp");
  // "." and ".." inside the folder resolve first.
  ASSERT_TRUE(f.save(f.desktop / "in" / ".." / "up.txt", "up").ok());
  EXPECT_EQ(read(f.desktop / "up.txt"), "up");
  // A link inside the folder that stays inside is followed.
  fs::create_symlink(f.desktop / "up.txt", f.desktop / "alias.txt");
  // The link is resolved before the write, so up.txt is replaced and alias.txt remains a link to
  // it.
  ASSERT_TRUE(f.save(f.desktop / "alias.txt", "via link").ok());
  EXPECT_EQ(read(f.desktop / "up.txt"), "via link");

  // The exact list shows that no temporary file survived any of the saves above.
  EXPECT_EQ(names_in(f.desktop),
            (std::vector<std::string>{"alias.txt", "in", "photo.jpg", "report.pdf", "report.tmp", "up.txt"}));
  // Checks that the owner can read the file and leaves the other permission bits open.
  const auto mode = fs::status(f.desktop / "photo.jpg").permissions();
  EXPECT_NE(mode & fs::perms::owner_read, fs::perms::none);
}

TEST(SaveFile, RefusesPathsThatLeaveTheDesktop) {
  SaveFixture f;
  // Shares the leading characters of "Desktop", so a comparison of plain strings would take it for
  // a path inside.
  fs::create_directories(f.home / "Desktop2");
  fs::create_directories(f.root.path() / "outside");
  // Two kinds of link lead out: this one is a parent folder of a new file, while victim-link below
  // is itself the existing target. They take different branches in save_into.
  fs::create_directory_symlink(f.root.path() / "outside", f.desktop / "escape");
  write(f.root.path() / "outside" / "victim", "original");
  fs::create_symlink(f.root.path() / "outside" / "victim", f.desktop / "victim-link");

  struct Case {
    fs::path path;
    fs::path resolved;
  };
  // The rows through "new" pass a folder that does not exist, so its ".." parts are resolved by
  // name: Desktop/new/../../x.txt becomes home/x.txt. The last row is the base itself, refused
  // because containment is strict.
  const Case cases[] = {
      {f.home / "Desktop2" / "x.txt", f.home / "Desktop2" / "x.txt"},
      {f.desktop / ".." / "x.txt", f.home / "x.txt"},
      {f.desktop / "escape" / "x.txt", f.root.path() / "outside" / "x.txt"},
      {f.desktop / "victim-link", f.root.path() / "outside" / "victim"},
      {f.desktop / "new" / ".." / ".." / "x.txt", f.home / "x.txt"},
      {f.desktop / "new" / ".." / ".." / "made" / "x.txt", f.home / "made" / "x.txt"},
      {f.desktop, f.desktop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto result = f.save(c.path, "evil");
    ASSERT_FALSE(result.ok());
    // The message carries the resolved target, so this checks the resolution as well as the
    // refusal. The expected paths are built from `root` and match only if that is already
    // canonical.
    EXPECT_EQ(result.error(), "path escapes allowed directory: " + c.resolved.string());
  }
  // Nothing was written or created outside, not even folders.
  EXPECT_EQ(read(f.root.path() / "outside" / "victim"), "original");
  EXPECT_EQ(names_in(f.root.path() / "outside"), std::vector<std::string>{"victim"});
  // The row with "made" would have left a folder here if creation came before the check.
  EXPECT_EQ(names_in(f.home), (std::vector<std::string>{"Desktop", "Desktop2"}));
  EXPECT_TRUE(fs::is_empty(f.home / "Desktop2"));
  EXPECT_FALSE(fs::exists(f.desktop / "new"));
}

TEST(SaveFile, OtherErrors) {
  SaveFixture f;
  write(f.desktop / "file", "x");
  fs::create_directories(f.desktop / "folder");
  write(f.desktop / "folder" / "inner", "x");
  struct Case {
    const char* name;
    fs::path path;
    std::map<std::string, std::string> env;
    const char* error;
  };
  // The rows fail at successive stages. "sub" does not exist, so its ".." is left as the file
  // name. A path below a regular file passes the containment check and fails when its parent is
  // created. An existing folder passes everything up to the rename, which cannot put a file over a
  // folder.
  const Case cases[] = {
      {"no file name", f.desktop / "sub" / "..", f.env, "path has no file name"},
      {"empty path", fs::path(), f.env, "path has no parent directory"},
      {"parent is a file", f.desktop / "file" / "a", f.env, "failed to create dirs: Not a directory"},
      {"target is a folder", f.desktop / "folder", f.env, "failed to rename temp file: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = SaveFixture::save_to_desktop(c.env, c.path, std::string("\x01\x02", 2));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
  }
  // Shows that the temporary file written for the "folder" row was removed after the rename
  // failed, and that "sub" was never created.
  EXPECT_EQ(names_in(f.desktop), (std::vector<std::string>{"file", "folder"}));
}

// Each step of the write failing in turn: the error names the step, no
// temporary file stays, and the existing target keeps its content.
TEST(SaveFile, FailingWriteSyncRenameLeaveNoTemporaryFile) {
  // Works on the real file system except for the one chosen step, so what is left on disk
  // afterwards is the result of real cleanup.
  struct FailingEnv : EnvWrapper {
    enum class Step { kCreate, kWrite, kSync, kClose, kRename } step;
    FailingEnv(Step s) : EnvWrapper(Env::default_env()), step(s) {}

    struct File : WritableFile {
      std::unique_ptr<WritableFile> real;
      Step step;
      std::error_code append(std::span<const std::uint8_t> data) override {
        // Part of the data reaches the file before the failure.
        if (step == Step::kWrite) {
          (void)real->append(data.first(data.size() / 2));
          // Of the 26 bytes used below, 13 are in the temporary file by now, so the cleanup has a
          // partly written file to remove.
          return std::make_error_code(std::errc::no_space_on_device);
        }
        return real->append(data);
      }
      std::error_code sync() override {
        return step == Step::kSync ? std::make_error_code(std::errc::io_error) : real->sync();
      }
      std::error_code close() override {
        // The real file is closed even when a failure is reported, so the simulated error does not
        // leak a descriptor.
        const auto ec = real->close();
        return step == Step::kClose ? std::make_error_code(std::errc::io_error) : ec;
      }
    };

    std::error_code new_exclusive_file(const fs::path& path, unsigned mode,
                                       std::unique_ptr<WritableFile>* out) override {
      // Fails before the real call, so no file comes into being.
      if (step == Step::kCreate) return std::make_error_code(std::errc::permission_denied);
      std::unique_ptr<WritableFile> real;
      if (auto ec = target()->new_exclusive_file(path, mode, &real)) return ec;
      auto file = std::make_unique<File>();
      file->real = std::move(real);
      file->step = step;
      *out = std::move(file);
      return {};
    }
    std::error_code rename_file(const fs::path& from, const fs::path& to) override {
      // The rename is not attempted, so the complete temporary file is still there for the caller
      // to remove.
      return step == Step::kRename ? std::make_error_code(std::errc::cross_device_link)
                                   : target()->rename_file(from, to);
    }
  };
  struct Case {
    FailingEnv::Step step;
    const char* error;
  };
  // A failing close is reported with the same prefix as a failing sync. The texts after the
  // prefixes are the system's own wording, here that of glibc on Linux.
  const Case cases[] = {
      {FailingEnv::Step::kCreate, "failed to create temp file: Permission denied"},
      {FailingEnv::Step::kWrite, "failed to write: No space left on device"},
      {FailingEnv::Step::kSync, "failed to sync file: Input/output error"},
      {FailingEnv::Step::kClose, "failed to sync file: Input/output error"},
      {FailingEnv::Step::kRename, "failed to rename temp file: Invalid cross-device link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    TempDir desktop;
    write(desktop.path() / "doc.txt", "old content");
    FailingEnv env(c.step);
    // Longer than the old content and different from its first byte on, so even a partial write
    // into the target itself would show in the last check.
    auto saved = save_into(env, desktop.path(), desktop.path() / "doc.txt", bytes_of("new content that is longer"));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), c.error);
    EXPECT_EQ(names_in(desktop.path()), std::vector<std::string>{"doc.txt"});
    EXPECT_EQ(read(desktop.path() / "doc.txt"), "old content");
  }
}

// The order that makes a replacement survive a power loss: the new bytes
// reach the device before the rename, and the rename before success.
TEST(WriteFileAtomically, SyncsTheFileThenRenamesThenSyncsTheFolder) {
  // Records each overridden operation and then performs it for real, so the log and the resulting
  // files can both be checked.
  struct Log : EnvWrapper {
    Log() : EnvWrapper(Env::default_env()) {}
    std::vector<std::string> steps;
    struct File : WritableFile {
      // Not owned; the Log must outlive the files it hands out.
      Log* log;
      std::unique_ptr<WritableFile> real;
      std::error_code append(std::span<const std::uint8_t> data) override {
        log->steps.push_back("append " + std::to_string(data.size()));
        return real->append(data);
      }
      std::error_code sync() override {
        log->steps.emplace_back("sync");
        return real->sync();
      }
      std::error_code close() override {
        log->steps.emplace_back("close");
        return real->close();
      }
    };
    std::error_code new_exclusive_file(const fs::path& path, unsigned mode,
                                       std::unique_ptr<WritableFile>* out) override {
      // Logged before the attempt, so a create that is refused appears in the list too.
      steps.push_back("create " + path.filename().string() + " " + std::to_string(mode));
      auto file = std::make_unique<File>();
      file->log = this;
      // On failure the wrapper is dropped and `out` is left untouched.
      if (auto ec = target()->new_exclusive_file(path, mode, &file->real)) return ec;
      *out = std::move(file);
      return {};
    }
    std::error_code rename_file(const fs::path& from, const fs::path& to) override {
      steps.push_back("rename " + from.filename().string() + " " + to.filename().string());
      return target()->rename_file(from, to);
    }
    std::error_code sync_dir(const fs::path& dir) override {
      steps.push_back("sync folder " + dir.string());
      return target()->sync_dir(dir);
    }
  } log;
  TempDir dir;
  write(dir.path() / "key.enc", "old");
  // Occupies the first temporary name, so the exclusive create fails on it and the write has to
  // move on to key.tmp.1.
  write(dir.path() / "key.tmp", "left by a crash");
  ASSERT_TRUE(write_file_atomically(log, dir.path() / "key.enc", bytes_of("new"), 0600).ok());
  EXPECT_EQ(read(dir.path() / "key.enc"), "new");
  // The mode is logged in decimal: 0600 octal is 6 * 64 = 384. The two creates are the refused
  // key.tmp and the successful key.tmp.1, and "append 3" is the length of "new".
  EXPECT_EQ(log.steps,
            (std::vector<std::string>{"create key.tmp 384", "create key.tmp.1 384", "append 3", "sync", "close",
                                      "rename key.tmp.1 key.enc", "sync folder " + dir.path().string()}));
  // The leftover key.tmp is neither reused nor deleted.
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"key.enc", "key.tmp"}));
}

TEST(SaveFile, ContainmentIsComponentWise) {
  struct Case {
    const char* base;
    const char* path;
    bool inside;
  };
  // Desktop2 and Desk test names that extend or shorten the last component of the base. With "/"
  // as base, the root is the one shared component and "a" is what is left over, so the path counts
  // as inside.
  const Case cases[] = {
      {"/home/u/Desktop", "/home/u/Desktop/a", true},
      {"/home/u/Desktop", "/home/u/Desktop/a/b", true},
      {"/home/u/Desktop", "/home/u/Desktop", false},
      {"/home/u/Desktop", "/home/u/Desktop2/a", false},
      {"/home/u/Desktop", "/home/u/Desk", false},
      {"/home/u/Desktop", "/home/u", false},
      {"/", "/a", true},
  };
  // is_inside compares the paths as given, so none of these folders has to exist.
  for (const Case& c : cases) EXPECT_EQ(is_inside(c.base, c.path), c.inside) << c.base << " " << c.path;
}

}  // namespace
}  // namespace tarnwick::files
