// One running program per data directory. The first launch holds a lock on
// the directory for as long as it runs; a later launch finds the lock taken
// and, instead of opening the same store a second time, asks the running
// one over a socket in the directory to show its window.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "util/result.h"

namespace tarnwick::host {

inline constexpr const char* kLockFile = "tarnwick.lock";
inline constexpr const char* kShowSocketFile = "tarnwick.sock";
// The whole of the one request the socket acts on; the asking side then
// closes its end.
inline constexpr char kShowRequest[] = "show\n";

// An exclusive lock (flock) on the data directory's lock file. The kernel
// drops it when the program ends in any way, so a killed program leaves
// nothing to clean up. Move-only; released by the destructor.
class InstanceLock {
 public:
  // Takes the lock in `dir`, which must exist, without waiting; the lock
  // file is created readable by its owner only. Returns nullopt when
  // another process holds it, and an error naming the file when it cannot
  // be opened or locked.
  static Result<std::optional<InstanceLock>> try_acquire(const std::filesystem::path& dir);

  InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

// Asks the program running on `dir` to show its window and waits (briefly)
// until it has taken the request. False when nothing answers on the socket:
// the running program has no window (--stdio) or is still starting.
bool request_show(const std::filesystem::path& dir);

// Serves the socket of `dir` on a thread of its own while it lives: every
// connection that sends exactly `kShowRequest` and closes its end runs
// `on_show` (on that thread) once; any other input is dropped unanswered.
// Only the lock holder may start it: a socket file left by a killed
// program is replaced. The destructor stops the thread and removes the
// socket file.
class ShowListener {
 public:
  // On error (a path too long for a socket, a failed bind) returns its
  // text; nothing is left behind.
  static Result<std::unique_ptr<ShowListener>> start(const std::filesystem::path& dir, std::function<void()> on_show);
  ShowListener(const ShowListener&) = delete;
  ShowListener& operator=(const ShowListener&) = delete;
  ~ShowListener();

 private:
  ShowListener(std::filesystem::path path, int listen_fd, int wake_read, int wake_write, std::function<void()> on_show);
  void serve();

  std::filesystem::path path_;
  int listen_fd_;
  int wake_read_;
  int wake_write_;
  std::function<void()> on_show_;
  std::thread thread_;
};

}  // namespace tarnwick::host
