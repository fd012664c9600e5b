#include "files/env.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tarnwick::files {
namespace {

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
  std::error_code new_exclusive_file(const std::filesystem::path& path, std::unique_ptr<WritableFile>* out) override {
    out->reset();
    int fd = -1;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_error();
    *out = std::make_unique<PosixWritableFile>(fd);
    return {};
  }

  std::error_code rename_file(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (std::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
  }

  std::error_code remove_file(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
  }
};

}  // namespace

Env* Env::default_env() {
  static PosixEnv env;
  return &env;
}

}  // namespace tarnwick::files
