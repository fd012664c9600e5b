// Runs the real tarnwick-relay binary for a test: spawned with its log in a temp file,
// the chosen port read from the "listening on" line, stopped by its pid.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "crypto.hpp"

// POSIX leaves it to the program to declare this; passing it to posix_spawn gives the relay the
// test's own environment.
extern char** environ;

namespace relay::testing {

class relay_process {
 public:
  explicit relay_process(std::vector<std::string> args) {
    log_path_ = std::filesystem::temp_directory_path() / ("relay-test-" + crypto::random_hex(6) + ".log");
    std::vector<std::string> argv{RELAY_BINARY, "--host", "127.0.0.1", "--port", "0"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const int rc = posix_spawn(&pid_, RELAY_BINARY, &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot spawn relay");
    // Generous: a sanitizer build starting on a loaded machine (it starts in well under a second).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    static const std::regex re(R"(listening on 127\.0\.0\.1:(\d+) .*relay key ([0-9a-f]{64}))");
    while (std::chrono::steady_clock::now() < deadline) {
      std::smatch m;
      const std::string text = log();
      if (std::regex_search(text, m, re)) {
        port_ = static_cast<unsigned short>(std::stoi(m[1]));
        key_ = m[2];
        return;
      }
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("relay exited early:\n" + text);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    throw std::runtime_error("relay did not log its listening line");
  }
  ~relay_process() {
    stop();
    std::error_code ec;
    std::filesystem::remove(log_path_, ec);
  }
  relay_process(const relay_process&) = delete;
  relay_process& operator=(const relay_process&) = delete;

  // SIGTERM, then SIGKILL if it has not exited within 30 s (a relay exits at once; the
  // bound only keeps a hung one from hanging the test). True when it exited by itself with
  // status 0.
  bool stop() {
    if (pid_ <= 0) return false;
    kill(pid_, SIGTERM);
    int status = 0;
    pid_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool clean = done == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return clean;
  }

  unsigned short port() const { return port_; }
  const std::string& key() const { return key_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  // Rereads the whole file on each call, so it also works after stop(), until the destructor
  // removes the log.
  std::string log() const {
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path log_path_;
  unsigned short port_ = 0;
  std::string key_;
};

}  // namespace relay::testing
