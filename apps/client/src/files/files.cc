/*
 * Lists folders, reads bounded chunks of regular files, finds the desktop folder and writes
 * received bytes below a base folder. Names go from bytes to UTF-16 and back before they are
 * returned or sorted, which is where ill-formed input turns into U+FFFD. save_into does not look
 * up the desktop itself: the caller passes a base, usually the answer of desktop_dir. It resolves
 * both paths, compares them with is_inside, creates the missing folders, resolves and compares
 * again, and then leaves the write to write_file_atomically.
 */
#include "files/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>

#include "files/support.h"

namespace tarnwick::files {
namespace {

namespace fs = std::filesystem;

// Runs ICU twice: once without a buffer to learn the length, once to convert. ICU counts in
// int32_t, so input above INT32_MAX / 2 bytes is turned away with an empty result, the same answer
// as for empty input.
std::u16string utf16_lossy(const std::string& bytes) {
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT32_MAX / 2)) return {};
  const auto size = static_cast<int32_t>(bytes.size());
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(nullptr, 0, &length, bytes.data(), size, 0xFFFD, nullptr, &status);
  // A measuring call with no buffer normally ends in the overflow status, so that one is not a
  // failure.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
  std::u16string out(static_cast<std::size_t>(length), u'\0');
  // ICU functions return at once when handed a failing status, so the overflow from the first call
  // must be cleared.
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), length, &length, bytes.data(), size, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  return out;
}

// Unlike utf16_lossy this substitutes nothing: an unpaired surrogate makes ICU fail and the result
// empty. Text from utf16_lossy holds no such surrogate.
std::string utf8_from(const std::u16string& text) {
  if (text.empty()) return {};
  const auto size = static_cast<int32_t>(text.size());
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &length, text.data(), size, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
  std::string out(static_cast<std::size_t>(length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), length, &length, text.data(), size, &status);
  if (U_FAILURE(status)) return {};
  return out;
}

// A non-empty HOME wins; otherwise the password entry of the real user id decides.
std::optional<fs::path> home_dir(const Getenv& getenv) {
  if (auto home = getenv("HOME"); home && !home->empty()) return fs::path(*home);
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // getpwuid_r also returns 0 when the user has no entry, and then leaves `found` null. The
  // strings of `found` point into `buffer`, so the path is copied out before the function returns.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

// XDG_DESKTOP_DIR from a user-dirs file: a shell assignment whose value is
// double-quoted and either absolute or starting with $HOME. Later lines win,
// as they would for the shell; lines of any other form are skipped.
std::optional<fs::path> desktop_from_user_dirs(const fs::path& file, const fs::path& home) {
  std::ifstream in(file);
  // An unreadable file gives the same answer as a file without a usable line, so desktop_dir falls
  // back to ~/Desktop in both cases.
  if (!in) return std::nullopt;
  static constexpr std::string_view kKey = "XDG_DESKTOP_DIR=";
  std::optional<fs::path> found;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view rest(line);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!rest.starts_with(kKey)) continue;
    rest.remove_prefix(kKey.size());
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) rest.remove_suffix(1);
    // The length test keeps a lone quote from serving as both the opening and the closing one, and
    // size() - 2 from wrapping around.
    if (rest.size() < 2 || rest.front() != '"' || rest.back() != '"') continue;
    rest = rest.substr(1, rest.size() - 2);
    std::string value;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      // The backslash is dropped and the next character taken as it is: My \"Desk\" becomes My
      // "Desk".
      if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
      value += rest[i];
    }
    // "$HOME" is recognised only as the whole value or before a slash.
    if (value == "$HOME") {
      found = home;
    } else if (value.starts_with("$HOME/")) {
      // The slash is cut off with the prefix, since joining a path that starts with one would
      // discard `home`.
      found = home / value.substr(6);
    } else if (value.starts_with('/')) {
      found = fs::path(value);
    }
  }
  return found;
}

}  // namespace

std::string lossy_utf8(const std::string& bytes) { return utf8_from(utf16_lossy(bytes)); }

std::string lower_case(const std::string& utf8) {
  const std::u16string text = utf16_lossy(utf8);
  if (text.empty()) return {};
  const auto size = static_cast<int32_t>(text.size());
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  // Lower-casing can change the length (U+0130 becomes two units), so the result is measured
  // instead of reusing `size`.
  length = u_strToLower(nullptr, 0, text.data(), size, "", &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return utf8;
  std::u16string lower(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strToLower(lower.data(), length, text.data(), size, "", &status);
  if (U_FAILURE(status)) return utf8;
  return utf8_from(lower);
}

Result<std::vector<FileEntry>> list_entries(const fs::path& dir) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return io_error("failed to read directory: ", errno);
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{handle};

  std::vector<FileEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(handle);
    if (entry == nullptr) {
      if (errno != 0) return io_error("failed to read entry: ", errno);
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    // Looked up relative to the open folder, and without following links, so a dangling link is
    // listed rather than failing. An entry deleted since readdir ends the listing with an error.
    if (::fstatat(::dirfd(handle), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return io_error("failed to read metadata: ", errno);
    }
    if (name.starts_with('.')) continue;
    entries.push_back(FileEntry{lossy_utf8(name), static_cast<std::uint64_t>(info.st_size), S_ISDIR(info.st_mode),
                                lossy_utf8((dir / name).string())});
  }

  // keys[i] belongs to entries[i], so the sort moves indices and leaves both vectors in place.
  // Lower-casing then runs once per entry, not once per comparison.
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const FileEntry& e : entries) keys.push_back(lower_case(e.name));
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
    return keys[a] < keys[b];  // std::string compares as unsigned bytes
  });
  std::vector<FileEntry> sorted;
  sorted.reserve(entries.size());
  for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
  return sorted;
}

Result<std::vector<std::uint8_t>> read_chunk(const fs::path& path, std::uint64_t offset, std::uint64_t length,
                                             std::uint64_t cap) {
  // Non-blocking, so that opening a FIFO with no writer returns at once;
  // anything but a regular file (a FIFO, a device, a folder) could then
  // hold the core's one worker for good, and is refused.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return io_error("failed to open file: ", errno);
  struct stat info {};
  // Asks the open descriptor, not the path, so the type checked is that of the file being read.
  if (::fstat(fd.get(), &info) != 0) return io_error("failed to open file: ", errno);
  if (!S_ISREG(info.st_mode)) return err("failed to open file: not a regular file");
  // off_t is signed, so a larger offset would turn negative in the cast below.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return io_error("failed to seek: ", EINVAL);
  }
  // Seeking past the end succeeds; the first read then returns 0 and the chunk is empty.
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return io_error("failed to seek: ", errno);

  // The cap bounds the allocation whatever the caller asks for: a length of 1000000 with the
  // default cap allocates 262144 bytes.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(length, cap)));
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got = ::read(fd.get(), buffer.data() + filled, buffer.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return io_error("failed to read: ", errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  // With 10 bytes left in the file and 50 requested, the result shrinks to 10.
  buffer.resize(filled);
  return buffer;
}

Result<fs::path> desktop_dir(const Getenv& getenv) {
  const auto home = home_dir(getenv);
  if (!home) return err("could not determine desktop directory");
  fs::path config = *home / ".config";
  // An empty or relative XDG_CONFIG_HOME is ignored and ~/.config stays in use.
  if (auto xdg = getenv("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute()) config = *xdg;
  if (auto configured = desktop_from_user_dirs(config / "user-dirs.dirs", *home)) return *configured;
  return *home / "Desktop";
}

// Walks both paths together and fails at the first difference. The final test makes the
// containment strict, as `path` must have a component left over. A ".." is compared like any other
// name, hence the need for resolved paths.
bool is_inside(const fs::path& base, const fs::path& path) {
  auto b = base.begin();
  auto p = path.begin();
  for (; b != base.end(); ++b, ++p) {
    if (p == path.end() || *b != *p) return false;
  }
  return p != path.end();
}

Status save_into(Env& env, const fs::path& base, const fs::path& path, std::span<const std::uint8_t> data) {
  std::error_code ec;
  if (path.empty()) return err("path has no parent directory");
  const fs::path name = path.filename();
  const bool exists = fs::exists(path, ec);

  // Where the file would go with the folders as they are now. Parts that do
  // not exist yet are resolved by their names alone.
  fs::path target;
  if (exists) {
    // Follows a link in the last component too, so the check sees the file the link leads to, and
    // the write replaces that file rather than the link.
    target = fs::canonical(path, ec);
    if (ec) return io_error("failed to canonicalize path: ", ec);
  } else {
    if (name.empty() || name == "." || name == "..") return err("path has no file name");
    const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    target = fs::weakly_canonical(parent, ec) / name;
    if (ec) return io_error("failed to canonicalize parent: ", ec);
  }
  // The base may not exist yet. If the target lies inside it, creating the target's parents
  // creates the base as well, so the strict canonical call further down can succeed.
  fs::path allowed = fs::weakly_canonical(base, ec);
  if (ec) return io_error("failed to canonicalize base dir: ", ec);
  if (!is_inside(allowed, target)) return err("path escapes allowed directory: " + target.string());

  // Only now create what is missing, then resolve again for real: a link
  // made in between cannot lead the write out of the folder.
  fs::create_directories(target.parent_path(), ec);
  if (ec) return io_error("failed to create dirs: ", ec);
  allowed = fs::canonical(base, ec);
  if (ec) return io_error("failed to canonicalize base dir: ", ec);
  const fs::path parent = fs::canonical(target.parent_path(), ec);
  if (ec) return io_error("failed to canonicalize parent: ", ec);
  // Only the parent is resolved anew. The last component stays a plain name, so a link placed
  // there meanwhile is replaced by the rename, not followed.
  target = parent / target.filename();
  if (!is_inside(allowed, target)) return err("path escapes allowed directory: " + target.string());

  return write_file_atomically(env, target, data, kSharedFileMode);
}

}  // namespace tarnwick::files
