// The file-system operations behind a received file's atomic write, behind
// a seam in the manner of LevelDB's Env: production code uses
// `Env::default_env()`, tests wrap it (`EnvWrapper`) to make a write, sync or
// rename fail on purpose. Every operation returns an empty error_code on
// success and the operating system's error otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>

#include "util/result.h"

namespace tarnwick::files {

// A file open for writing. The destructor closes it if `close` was not called.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of `data` (retrying short writes).
  virtual std::error_code append(std::span<const std::uint8_t> data) = 0;
  // Flushes the file's data and metadata to the storage device.
  virtual std::error_code sync() = 0;
  // Closes the file; an error may report a write the device refused late.
  virtual std::error_code close() = 0;
};

class Env {
 public:
  virtual ~Env() = default;

  // Creates `path` for writing with permission bits `mode` (before the
  // umask), failing with `errc::file_exists` when anything, a symbolic link
  // included, is already there. On success stores the file in `*out`; on
  // error leaves it empty.
  virtual std::error_code new_exclusive_file(const std::filesystem::path& path, unsigned mode,
                                             std::unique_ptr<WritableFile>* out) = 0;
  // Renames `from` onto `to`, replacing what is there, atomically.
  virtual std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Renames `from` to `to` only when nothing is at `to`, atomically; fails
  // with `errc::file_exists` otherwise.
  virtual std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual std::error_code remove_file(const std::filesystem::path& path) = 0;
  // Flushes the folder's entries (a file renamed into it or removed from it)
  // to the storage device.
  virtual std::error_code sync_dir(const std::filesystem::path& dir) = 0;

  // The real file system. Never null; lives for the whole program.
  static Env* default_env();
};

// Modes of files anyone may read (received files) and of files that hold
// secrets or private data (the identity files, the store).
inline constexpr unsigned kSharedFileMode = 0666;
inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateDirMode = 0700;

// Forwards every call to another Env; override what a test needs to change.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  std::error_code new_exclusive_file(const std::filesystem::path& path, unsigned mode,
                                     std::unique_ptr<WritableFile>* out) override {
    return target_->new_exclusive_file(path, mode, out);
  }
  std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return target_->rename_file(from, to);
  }
  std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return target_->rename_no_replace(from, to);
  }
  std::error_code remove_file(const std::filesystem::path& path) override { return target_->remove_file(path); }
  std::error_code sync_dir(const std::filesystem::path& dir) override { return target_->sync_dir(dir); }
  Env* target() const { return target_; }

 private:
  Env* target_;
};

// Replaces `target` with `data` so that a crash at any moment leaves either
// its old content or all of the new: the bytes go to a new temporary file
// beside it (permission bits `mode` before the umask), which is synced,
// renamed over the target, and then the folder is synced so that the rename
// itself is on the device. On a failure before the rename no temporary file
// is left and the target is untouched. Errors name the step:
// "failed to create temp file: ", "failed to write: ", "failed to sync
// file: " (a failed close too), "failed to rename temp file: ", "failed to
// sync folder: " (the new content is then in place, but may not survive a
// power loss), each followed by the system's text.
Status write_file_atomically(Env& env, const std::filesystem::path& target, std::span<const std::uint8_t> data,
                             unsigned mode);

// Removes `path` and syncs its folder. A missing file is no error.
std::error_code remove_file_durably(Env& env, const std::filesystem::path& path);

// Creates `dir` with its missing parents (the parents with the default mode)
// and makes `dir` itself readable by its owner only, tightening a folder that
// already exists. Leaves "" (the working directory) alone.
std::error_code make_private_dir(const std::filesystem::path& dir);

// Makes an existing regular file at `path` readable by its owner only; a
// missing file is no error, and a symbolic link is never followed.
std::error_code make_private_file(const std::filesystem::path& path);

}  // namespace tarnwick::files
