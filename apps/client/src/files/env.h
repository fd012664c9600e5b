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

  // Creates `path` for writing (mode 0666 before the umask), failing with
  // `errc::file_exists` when anything, a symbolic link included, is already
  // there. On success stores the file in `*out`; on error leaves it empty.
  virtual std::error_code new_exclusive_file(const std::filesystem::path& path, std::unique_ptr<WritableFile>* out) = 0;
  // Renames `from` onto `to`, replacing what is there, atomically.
  virtual std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual std::error_code remove_file(const std::filesystem::path& path) = 0;

  // The real file system. Never null; lives for the whole program.
  static Env* default_env();
};

// Forwards every call to another Env; override what a test needs to change.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  std::error_code new_exclusive_file(const std::filesystem::path& path, std::unique_ptr<WritableFile>* out) override {
    return target_->new_exclusive_file(path, out);
  }
  std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return target_->rename_file(from, to);
  }
  std::error_code remove_file(const std::filesystem::path& path) override { return target_->remove_file(path); }
  Env* target() const { return target_; }

 private:
  Env* target_;
};

}  // namespace tarnwick::files
