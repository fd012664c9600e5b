/*
 * Keeps open descriptors from leaking into another program, either by marking them close-on-exec
 * or by closing them at once. Both entry points first try a single close_range call from `lowest`
 * upwards and fall back to handling descriptors one by one when it fails.
 */
#include "util/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tarnwick {
namespace {

// close_range(2), Linux 5.9 and later (its close-on-exec flag since 5.11);
// false when the kernel lacks it.
bool close_range_from(int lowest, unsigned flags) {
#if defined(SYS_close_range)
  return ::syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0U, flags) == 0;
#else
  (void)lowest;
  (void)flags;
  return false;
#endif
}

constexpr unsigned kCloseRangeCloexec = 1U << 2;  // CLOSE_RANGE_CLOEXEC

}  // namespace

void set_close_on_exec_from(int lowest) {
  if (close_range_from(lowest, kCloseRangeCloexec)) return;
  // Older kernels: the open descriptors, as listed in /proc.
  std::vector<int> open;
  if (DIR* dir = ::opendir("/proc/self/fd"); dir != nullptr) {
    while (const dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      // Skips "." and "..", where strtol consumes nothing, and the listing's own descriptor, which
      // closedir releases before the second loop.
      if (end != entry->d_name && *end == '\0' && fd >= lowest && fd != ::dirfd(dir)) {
        open.push_back(static_cast<int>(fd));
      }
    }
    ::closedir(dir);
  }
  for (const int fd : open) {
    // F_SETFD replaces all descriptor flags, so the present ones are read first and kept.
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

void close_descriptors_from(int lowest) {
  if (close_range_from(lowest, 0)) return;
  rlimit limit{};
  // Tries every number below the soft limit, since listing /proc would allocate; close on an
  // unused number merely fails.
  const int highest = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                          ? static_cast<int>(limit.rlim_cur)
                          : 65536;
  for (int fd = lowest; fd < highest; ++fd) ::close(fd);
}

}  // namespace tarnwick
