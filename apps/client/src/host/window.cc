#include "host/window.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace tarnwick::host {
namespace {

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

    std::vector<std::string> argv{
        browser_.string(),
        "--app=" + url,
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

    const pid_t pid = fork();
    if (pid < 0) return err(std::string("failed to start the window: ") + std::strerror(errno));
    if (pid == 0) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
      }
      setpgid(0, 0);
      execv(args[0], args.data());
      _exit(127);
    }
    pid_ = pid;
    watcher_ = std::thread([this, on_closed = std::move(on_closed)] {
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      exited_ = true;
      if (on_closed) on_closed();
    });
    return ok_status();
  }

  void close() override {
    if (pid_ > 0 && !exited_) kill(-pid_, SIGTERM);
  }

 private:
  std::filesystem::path browser_;
  std::filesystem::path profile_;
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
