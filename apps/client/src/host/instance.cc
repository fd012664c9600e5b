#include "host/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "files/env.h"

namespace tarnwick::host {
namespace {

// How long either side waits for the other on one request: the request is
// a handful of bytes between two local processes.
constexpr int kRequestWaitMs = 2000;

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// The socket address of `path`; nullopt when the path does not fit.
std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Waits for `fd` to become ready for `events`, at most until `deadline`.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

Result<std::optional<InstanceLock>> InstanceLock::try_acquire(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kLockFile;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, files::kPrivateFileMode);
  if (fd < 0) return err(system_error("failed to open " + path.string()));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) return std::optional<InstanceLock>();
    errno = code;
    return err(system_error("failed to lock " + path.string()));
  }
  return std::optional<InstanceLock>(InstanceLock(fd));
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool request_show(const std::filesystem::path& dir) {
  const auto address = socket_address(dir / kShowSocketFile);
  if (!address) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool delivered = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
    const std::size_t size = sizeof kShowRequest - 1;
    delivered =
        ::send(fd, kShowRequest, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size) && ::shutdown(fd, SHUT_WR) == 0;
    // The running program closes the connection once it has taken the
    // request; its end of file is the acknowledgement.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestWaitMs);
    char byte = 0;
    delivered = delivered && wait_for(fd, POLLIN, deadline) && ::recv(fd, &byte, 1, 0) == 0;
  }
  ::close(fd);
  return delivered;
}

Result<std::unique_ptr<ShowListener>> ShowListener::start(const std::filesystem::path& dir,
                                                          std::function<void()> on_show) {
  const std::filesystem::path path = dir / kShowSocketFile;
  const auto address = socket_address(path);
  if (!address) return err("the path " + path.string() + " is too long for a socket");
  // The lock holder alone gets here, so a socket file already there was
  // left by a program that was killed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err(system_error("failed to replace " + path.string()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(system_error("failed to create a socket"));
  // The data directory is its owner's alone already; the socket is too.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::chmod(path.c_str(), files::kPrivateFileMode) != 0 || ::listen(fd, 8) != 0) {
    const std::string text = system_error("failed to listen on " + path.string());
    ::close(fd);
    ::unlink(path.c_str());
    return err(text);
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    const std::string text = system_error("failed to create a pipe");
    ::close(fd);
    ::unlink(path.c_str());
    return err(text);
  }
  return std::unique_ptr<ShowListener>(new ShowListener(path, fd, wake[0], wake[1], std::move(on_show)));
}

ShowListener::ShowListener(std::filesystem::path path, int listen_fd, int wake_read, int wake_write,
                           std::function<void()> on_show)
    : path_(std::move(path)),
      listen_fd_(listen_fd),
      wake_read_(wake_read),
      wake_write_(wake_write),
      on_show_(std::move(on_show)) {
  thread_ = std::thread([this] { serve(); });
}

ShowListener::~ShowListener() {
  const char stop = 0;
  [[maybe_unused]] const ssize_t ignored = ::write(wake_write_, &stop, 1);
  thread_.join();
  ::unlink(path_.c_str());
  for (const int fd : {listen_fd_, wake_read_, wake_write_}) ::close(fd);
}

void ShowListener::serve() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Another user's process cannot reach the socket through the private
    // directory; the check keeps it so should the directory be opened up.
    ucred peer{};
    socklen_t size = sizeof peer;
    const bool same_user = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
    // One byte more than the request, to tell a longer input apart.
    char buffer[sizeof kShowRequest] = {};
    std::size_t got = 0;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestWaitMs);
    while (same_user && !ended && got < sizeof buffer && wait_for(fd, POLLIN, deadline)) {
      const ssize_t n = ::recv(fd, buffer + got, sizeof buffer - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended = n == 0;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    const bool is_show = ended && got == sizeof kShowRequest - 1 && std::memcmp(buffer, kShowRequest, got) == 0;
    if (is_show && on_show_) on_show_();
    ::close(fd);
  }
}

}  // namespace tarnwick::host
