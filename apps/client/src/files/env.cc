/*
 * Carries out the file operations with POSIX calls and builds from them an atomic replace and a
 * durable removal, both of which go through the given Env so that a wrapper sees their steps. The
 * two functions that tighten permissions call the system directly. Results travel as error codes
 * taken from errno; the atomic write alone turns them into a Status that names the failed step.
 */
#include "files/env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>  // renameat2
#include <cerrno>
#include <cstdio>
#include <string>

namespace tarnwick::files {
namespace {

// Call it right after the failed call, before another one can change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

class PosixWritableFile final : public WritableFile {
 public:
  explicit PosixWritableFile(int fd) : fd_(fd) {}
  PosixWritableFile(const PosixWritableFile&) = delete;
  PosixWritableFile& operator=(const PosixWritableFile&) = delete;
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  std::error_code append(std::span<const std::uint8_t> data) override {
    // write may take fewer bytes than asked: if it takes 4 of 10, the loop goes on with the
    // remaining 6. An interrupted call that wrote nothing is simply repeated.
    while (!data.empty()) {
      const ssize_t written = ::write(fd_, data.data(), data.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      data = data.subspan(static_cast<std::size_t>(written));
    }
    return {};
  }

  std::error_code sync() override {
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return last_error();
    }
    return {};
  }

  std::error_code close() override {
    const int fd = fd_;
    // Cleared first so that the destructor does not close the number again; by then it could
    // belong to another file.
    fd_ = -1;
    // The descriptor is released even when close reports an error; it must
    // not be closed again.
    if (::close(fd) != 0 && errno != EINTR) return last_error();
    return {};
  }

 private:
  int fd_;
};

class PosixEnv final : public Env {
 public:
  std::error_code new_exclusive_file(const std::filesystem::path& path, unsigned mode,
                                     std::unique_ptr<WritableFile>* out) override {
    out->reset();
    int fd = -1;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_error();
    *out = std::make_unique<PosixWritableFile>(fd);
    return {};
  }

  std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (std::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
  }

  std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    // Unlike `rename_file`, this refuses a taken name in the same step as the rename, so no other
    // process can slip in between a check and the rename.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // File systems without RENAME_NOREPLACE: a hard link fails just the
    // same when the name is taken, and the old name is then dropped.
    if (errno != EINVAL && errno != ENOSYS) return last_error();
    if (::link(from.c_str(), to.c_str()) != 0) return last_error();
    // Until this succeeds both names lead to the same file, so an error here means that `to`
    // exists as well.
    if (::unlink(from.c_str()) != 0) return last_error();
    return {};
  }

  std::error_code remove_file(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
  }

  std::error_code sync_dir(const std::filesystem::path& dir) override {
    // A bare file name has an empty parent path, which open would reject; it stands for the
    // working directory.
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    std::error_code result;
    while (::fsync(fd) != 0) {
      if (errno != EINTR) {
        result = last_error();
        break;
      }
    }
    ::close(fd);
    return result;
  }
};

// A new file beside `target` for its next content: "<stem>.tmp", or
// "<stem>.tmp.<n>" when that name is taken (a crash can leave one behind).
std::error_code create_temp(Env& env, const std::filesystem::path& target, unsigned mode, std::filesystem::path* temp,
                            std::unique_ptr<WritableFile>* file) {
  std::error_code ec;
  // Each try starts from `target` again: for "photo.jpg" the names are "photo.tmp", "photo.tmp.1"
  // and so on up to "photo.tmp.99". If all are taken, the last file_exists error is returned.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate = target;
    candidate.replace_extension(attempt == 0 ? "tmp" : "tmp." + std::to_string(attempt));
    // A target that itself ends in ".tmp" would be its own temporary file and be written in place.
    if (candidate == target) continue;
    ec = env.new_exclusive_file(candidate, mode, file);
    if (!ec) {
      *temp = std::move(candidate);
      return ec;
    }
    // Another name helps only when this one is taken; a full disk or a missing folder would fail
    // again.
    if (ec != std::errc::file_exists) return ec;
  }
  return ec;
}

}  // namespace

Env* Env::default_env() {
  static PosixEnv env;
  return &env;
}

Status write_file_atomically(Env& env, const std::filesystem::path& target, std::span<const std::uint8_t> data,
                             unsigned mode) {
  const auto failed = [](const char* prefix, const std::error_code& cause) {
    return err(ErrorCode::kIo, prefix + cause.message());
  };
  std::filesystem::path temp;
  std::unique_ptr<WritableFile> file;
  if (auto created = create_temp(env, target, mode, &temp, &file))
    return failed("failed to create temp file: ", created);
  // For failures while the temporary file still exists: closes it, then removes it. `file` is
  // empty if creating it failed, which is why that case uses `failed` alone.
  const auto discard = [&](const char* prefix, const std::error_code& cause) {
    file.reset();
    (void)env.remove_file(temp);  // a failed removal changes nothing for the caller
    return Status(failed(prefix, cause));
  };
  if (auto written = file->append(data)) return discard("failed to write: ", written);
  // Must come before the rename, or a power loss could leave the target's name on content that
  // never reached the device.
  if (auto synced = file->sync()) return discard("failed to sync file: ", synced);
  // A close error can report a write the device refused after all.
  if (auto closed = file->close()) return discard("failed to sync file: ", closed);
  if (auto renamed = env.rename_file(temp, target)) return discard("failed to rename temp file: ", renamed);
  // Uses `failed`, not `discard`: after the rename the temporary name is gone and there is nothing
  // to remove.
  if (auto synced = env.sync_dir(target.parent_path())) return failed("failed to sync folder: ", synced);
  return ok_status();
}

std::error_code remove_file_durably(Env& env, const std::filesystem::path& path) {
  // A file that was already missing ends the call here, without a folder sync.
  if (auto removed = env.remove_file(path))
    return removed == std::errc::no_such_file_or_directory ? std::error_code{} : removed;
  return env.sync_dir(path.parent_path());
}

std::error_code make_private_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (const auto parent = dir.parent_path(); !parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return ec;
  }
  // Creating it with the final mode leaves no moment at which others could open it; the umask can
  // only take bits away.
  if (::mkdir(dir.c_str(), kPrivateDirMode) == 0) return {};
  if (errno != EEXIST) return last_error();
  // An existing folder (an older install's): tighten it, through a
  // descriptor so that a link put in its place is not followed.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return last_error();
  struct stat info {};
  std::error_code result;
  // The mask drops the file type and keeps the permission bits: a folder's 040755 gives 0755,
  // which differs from 0700 and is changed. A folder that already has the right mode is not
  // touched.
  if (::fstat(fd, &info) != 0) {
    result = last_error();
  } else if ((info.st_mode & 07777) != kPrivateDirMode && ::fchmod(fd, kPrivateDirMode) != 0) {
    result = last_error();
  }
  ::close(fd);
  return result;
}

std::error_code make_private_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when a FIFO is at `path`. A symbolic link
  // makes it fail, and that error is returned.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? std::error_code{} : last_error();
  struct stat info {};
  std::error_code result;
  // What is no regular file keeps its mode, and the call still succeeds.
  if (::fstat(fd, &info) != 0) {
    result = last_error();
  } else if (S_ISREG(info.st_mode) && (info.st_mode & 07777) != kPrivateFileMode &&
             ::fchmod(fd, kPrivateFileMode) != 0) {
    result = last_error();
  }
  ::close(fd);
  return result;
}

}  // namespace tarnwick::files
