#include "host/window.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "util/fd.h"

namespace tarnwick::host {
namespace {

// Text for an HTML attribute value in double quotes.
std::string html_attribute(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A file:// URL for an absolute path; every byte but unreserved ones and
// '/' is percent-encoded.
std::string file_url(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (const unsigned char c : path.string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 0xF];
    }
  }
  return url;
}

// Writes `text` to a new file readable by the owner only. A file already at
// `path` (a previous launch's, or anything placed there) is removed first
// and never written through.
Status write_private_file(const std::filesystem::path& path, std::string_view text) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return err("failed to replace " + path.string() + ": " + std::strerror(errno));
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err("failed to create " + path.string() + ": " + std::strerror(errno));
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string reason = std::strerror(errno);
      ::close(fd);
      ::unlink(path.c_str());
      return err("failed to write " + path.string() + ": " + reason);
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok_status();
}

class ChromiumWindow : public Window {
 public:
  ChromiumWindow(std::filesystem::path browser, std::filesystem::path profile)
      : browser_(std::move(browser)), profile_(std::move(profile)) {}

  ~ChromiumWindow() override {
    close();
    if (watcher_.joinable()) watcher_.join();
  }

  Status open(const std::string& url, std::function<void()> on_closed) override {
    std::error_code ec;
    std::filesystem::create_directories(profile_, ec);
    if (ec) return err("failed to create the window profile: " + ec.message());
    std::filesystem::permissions(profile_, std::filesystem::perms::owner_all, ec);
    if (ec) return err("failed to protect the window profile: " + ec.message());

    // The address carries the launch token, and a command line is readable
    // by every user of the machine. So the window starts on a private file
    // that forwards it to the address, and the token stays off the command
    // line. The file goes when the window does.
    launch_file_ = profile_ / kLaunchFile;
    const std::string forward =
        "<!doctype html>\n<meta charset=\"utf-8\">\n<title>tarnwick</title>\n"
        "<meta http-equiv=\"refresh\" content=\"0;url=" +
        html_attribute(url) + "\">\n";
    TW_TRY(write_private_file(launch_file_, forward));

    std::vector<std::string> argv{
        browser_.string(),
        "--app=" + file_url(std::filesystem::absolute(launch_file_)),
        "--user-data-dir=" + profile_.string(),
        "--window-size=768,600",
        "--class=tarnwick",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-features=Translate,MediaRouter",
        "--password-store=basic",
    };
    // Chromium refuses to run as root with its sandbox on.
    if (geteuid() == 0) argv.emplace_back("--no-sandbox");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    // The child reports a failed exec through this pipe; a successful exec
    // closes it (close-on-exec) without a word.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
      const std::string reason = std::strerror(errno);
      remove_launch_file();
      return err("failed to start the window: " + reason);
    }
    const pid_t pid = fork();
    if (pid < 0) {
      const std::string reason = std::strerror(errno);
      ::close(report[0]);
      ::close(report[1]);
      remove_launch_file();
      return err("failed to start the window: " + reason);
    }
    if (pid == 0) {
      ::close(report[0]);
      const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null_fd >= 0) {
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
      }
      // Nothing of the host's but the report pipe, moved to 3, reaches the
      // browser.
      if (report[1] != 3) {
        dup2(report[1], 3);
        ::fcntl(3, F_SETFD, FD_CLOEXEC);
      }
      close_descriptors_from(4);
      setpgid(0, 0);
      execv(args[0], args.data());
      const int code = errno;
      [[maybe_unused]] const ssize_t ignored = ::write(3, &code, sizeof code);
      _exit(127);
    }
    ::close(report[1]);
    int exec_error = 0;
    ssize_t got = 0;
    do {
      got = ::read(report[0], &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      remove_launch_file();
      return err("failed to start the window: " + browser_.string() + ": " + std::strerror(exec_error));
    }
    pid_ = pid;
    watcher_ = std::thread([this, on_closed = std::move(on_closed)] {
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      exited_ = true;
      remove_launch_file();
      if (on_closed) on_closed();
    });
    return ok_status();
  }

  // Chromium has no way to bring one of its windows forward at another
  // process's request: started again on this profile, it hands its command
  // line to the running browser, which opens a second app window, a second
  // copy of the UI on the same core. So the window stays where it is; the
  // host has logged the request, and the person finds the window where
  // they left it.
  void raise() override {}

  void close() override {
    if (pid_ > 0 && !exited_) kill(-pid_, SIGTERM);
  }

 private:
  void remove_launch_file() {
    std::error_code ignored;
    std::filesystem::remove(launch_file_, ignored);
  }

  std::filesystem::path browser_;
  std::filesystem::path profile_;
  std::filesystem::path launch_file_;
  pid_t pid_ = -1;
  std::atomic<bool> exited_{false};
  std::thread watcher_;
};

}  // namespace

std::unique_ptr<Window> make_chromium_window(std::filesystem::path browser, std::filesystem::path profile_dir) {
  return std::make_unique<ChromiumWindow>(std::move(browser), std::move(profile_dir));
}

bool has_display() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

}  // namespace tarnwick::host
