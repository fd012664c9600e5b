/*
 * Carries a transfer from its first chunk to a finished file. Writing, finishing and discarding
 * each rebuild the same hidden path from the part id and close what they open, so the file on disk
 * is the only state between those calls. Completeness is judged by length alone, and only
 * finishing gives the file a visible name. A separate, locked table maps random tokens to saved
 * files.
 */
#include "files/incoming.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "files/files.h"
#include "files/support.h"

namespace tarnwick::files {
namespace {

namespace fs = std::filesystem;

// The id becomes part of a file name, and lower-case hex has no "/" or dot that could lead out of
// the folder.
bool is_part_id(std::string_view id) {
  return id.size() == kPartIdLength &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Result<fs::path> part_path(const fs::path& base, std::string_view id) {
  if (!is_part_id(id)) return err("invalid part id");
  return base / (".tarnwick-" + std::string(id) + ".part");
}

std::string numbered_name(const std::string& name, int n) {
  if (n == 0) return name;
  // The extension starts at the last dot, unless that dot opens the name.
  const std::size_t dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot > 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : "";
  return stem + " (" + std::to_string(n) + ")" + ext;
}

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Writes at explicit offsets, so chunks may come in any order and a repeated range is overwritten.
// A failure leaves the bytes already written in the part.
Status write_part(const fs::path& base, std::string_view id, std::uint64_t offset,
                  std::span<const std::vector<std::uint8_t>> chunks) {
  auto path = part_path(base, id);
  if (!path) return std::move(path).take_error();
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return io_error("failed to create dirs: ", ec);
  // There is no O_TRUNC, because later calls add to the same part. O_NONBLOCK keeps the open from
  // hanging should a FIFO sit at this path.
  Fd fd(::open(path->c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kSharedFileMode));
  if (fd.get() < 0) return io_error("failed to open part: ", errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return io_error("failed to open part: ", errno);
  if (!S_ISREG(info.st_mode)) return err("failed to open part: not a regular file");
  for (const auto& chunk : chunks) {
    std::size_t done = 0;
    while (done < chunk.size()) {
      // One call may take only some of the bytes. If 6 of 10 go in at offset 100, the next round
      // writes the other 4 at 106.
      const ssize_t put = ::pwrite(fd.get(), chunk.data() + done, chunk.size() - done, static_cast<off_t>(offset));
      if (put < 0) {
        if (errno == EINTR) continue;
        return io_error("failed to write: ", errno);
      }
      done += static_cast<std::size_t>(put);
      offset += static_cast<std::uint64_t>(put);
    }
  }
  return ok_status();
}

Result<fs::path> finish_part(Env& env, const fs::path& base, std::string_view id, const std::string& name,
                             std::uint64_t size) {
  auto path = part_path(base, id);
  if (!path) return std::move(path).take_error();
  const auto fail = [&](Error e) -> Result<fs::path> {
    (void)env.remove_file(*path);  // a failed removal changes nothing for the caller
    return e;
  };
  if (!is_plain_file_name(name)) return fail(err("invalid file name"));
  {
    Fd fd(::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return fail(io_error("failed to open part: ", errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(io_error("failed to open part: ", errno));
    if (!S_ISREG(info.st_mode)) return fail(err("failed to open part: not a regular file"));
    if (static_cast<std::uint64_t>(info.st_size) != size) {
      return fail(
          err("received file has " + std::to_string(info.st_size) + " bytes, expected " + std::to_string(size)));
    }
    // Flushed before the rename, so that a crash does not leave the final name on a file whose
    // contents never reached the disk.
    while (::fsync(fd.get()) != 0) {
      if (errno != EINTR) return fail(io_error("failed to sync file: ", errno));
    }
  }
  for (int n = 0; n < kMaxNameAttempts; ++n) {
    const fs::path target = base / numbered_name(name, n);
    const std::error_code renamed = env.rename_no_replace(*path, target);
    // The rename itself finds out whether the name is taken, which leaves no gap between a check
    // and the move. Only that error leads to the next number.
    if (renamed == std::errc::file_exists) continue;
    if (renamed) return fail(io_error("failed to rename temp file: ", renamed));
    // Does not go through `fail`: the part has already moved, so its old path has nothing to
    // remove.
    if (auto synced = env.sync_dir(base)) return io_error("failed to sync folder: ", synced);
    return target;
  }
  return fail(err("no free file name for " + name));
}

int remove_stale_parts(const fs::path& base, fs::file_time_type::duration age) {
  static constexpr std::string_view kPrefix = ".tarnwick-";
  static constexpr std::string_view kSuffix = ".part";
  int removed = 0;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (const auto& entry : fs::directory_iterator(base, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
    // The length cannot wrap below zero: the prefix ends in "-", which the suffix lacks, so the
    // two never overlap and the name has at least 15 characters.
    const std::string_view id(name.data() + kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    if (!is_part_id(id) || !entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    const auto written = fs::last_write_time(entry.path(), ec);
    // A part whose time cannot be read is kept. With an age of one hour, one written 20 minutes
    // ago stays as well.
    if (ec || now - written < age) continue;
    if (fs::remove(entry.path(), ec)) ++removed;
  }
  return removed;
}

Status discard_part(Env& env, const fs::path& base, std::string_view id) {
  auto path = part_path(base, id);
  if (!path) return std::move(path).take_error();
  // A missing part counts as success, so discarding twice gives no error.
  if (auto removed = env.remove_file(*path); removed && removed != std::errc::no_such_file_or_directory) {
    return io_error("failed to remove part: ", removed);
  }
  return ok_status();
}

std::optional<std::string> ReceivedFiles::add(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : raw) {
    token += kHex[b >> 4U];
    token += kHex[b & 15U];
  }
  std::lock_guard lock(mu_);
  entries_[token] = Entry{path, static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  return token;
}

// Hands out a copy, which stays valid after the lock is released. Whether the path still leads to
// the same device and inode is for the caller to compare.
std::optional<ReceivedFiles::Entry> ReceivedFiles::find(std::string_view token) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(std::string(token));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Goes by the extension alone: "Photo.JPG" gives "image/jpeg", while a file named just ".png" has
// no extension and gets an empty result.
std::string_view image_mime_type(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".png", "image/png"}, {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},
      {".gif", "image/gif"}, {".webp", "image/webp"}, {".bmp", "image/bmp"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return {};
}

}  // namespace tarnwick::files
