// The real program for tests that talk to it as the window does: started
// as a child process, and a WebSocket to its bridge.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/json.h"

namespace tarnwick::testing {

namespace program_support {
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

inline constexpr auto kProgramWait = std::chrono::seconds(20);

inline std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The built program, run from a copy as a child process with its standard
// output and error in files. A test that ends early kills it, by its id.
class Program {
 public:
  Program(const std::filesystem::path& file, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, const std::filesystem::path& logs)
      : out_(logs / "stdout"), err_(logs / "stderr") {
    std::vector<std::string> strings{file.string()};
    strings.insert(strings.end(), args.begin(), args.end());
    const std::size_t argc = strings.size();
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (env.count(entry.substr(0, entry.find('='))) == 0) strings.push_back(entry);
    }
    for (const auto& [name, value] : env) strings.push_back(name + "=" + value);
    std::vector<char*> argv;
    std::vector<char*> envp;
    for (std::size_t i = 0; i < strings.size(); ++i) (i < argc ? argv : envp).push_back(strings[i].data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0 || err < 0) throw std::runtime_error("cannot open the program's log files");
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in);
    ::close(out);
    ::close(err);
    if (pid_ < 0) throw std::runtime_error("fork failed");
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (!exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The groups of the first line of standard output that matches `pattern`
  // (after `skip` earlier matches); nullopt when the program ends or
  // kProgramWait passes first.
  std::optional<std::vector<std::string>> wait_for_line(const std::regex& pattern, std::size_t skip = 0) {
    const auto end = Clock::now() + kProgramWait;
    while (Clock::now() < end && !exited()) {
      std::istringstream out(read_whole_file(out_));
      std::smatch match;
      std::size_t seen = 0;
      for (std::string line; std::getline(out, line);) {
        if (std::regex_match(line, match, pattern) && seen++ == skip) {
          return std::vector<std::string>(match.begin(), match.end());
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // The exit code, or nullopt while it still runs after kProgramWait.
  std::optional<int> wait_exit() {
    const auto end = Clock::now() + kProgramWait;
    while (!exited() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return exit_code_;
  }

  void terminate() const { ::kill(pid_, SIGTERM); }
  std::string errors() const { return read_whole_file(err_); }

 private:
  bool exited() {
    int status = 0;
    if (!exit_code_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return exit_code_.has_value();
  }

  std::filesystem::path out_;
  std::filesystem::path err_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// The window's side of the bridge: a WebSocket to /bridge from the host's
// own origin, offering the launch token. Every step is bounded by
// kProgramWait.
class Bridge {
 public:
  Bridge(std::uint16_t port, const std::string& token) : ws_(io_) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    ws_.set_option(websocket::stream_base::decorator([host, token](websocket::request_type& request) {
      request.set(http::field::origin, "http://" + host);
      request.set(http::field::sec_websocket_protocol, "tarnwick-bridge, token." + token);
    }));
    auto& socket = beast::get_lowest_layer(ws_);
    socket.expires_after(kProgramWait);
    socket.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                         [this](beast::error_code ec) { ec_ = ec; });
    run();
    if (ec_) throw std::runtime_error("cannot connect to the bridge: " + ec_.message());
    socket.expires_after(kProgramWait);
    ws_.async_handshake(host, "/bridge", [this](beast::error_code ec) { ec_ = ec; });
    run();
    if (ec_) throw std::runtime_error("bridge handshake failed: " + ec_.message());
  }

  void send(int id, const std::string& command, const Json& args = Json::object()) {
    const std::string text = Json({{"id", id}, {"command", command}, {"args", args}}).dump();
    beast::get_lowest_layer(ws_).expires_after(kProgramWait);
    ws_.async_write(net::buffer(text), [this](beast::error_code ec, std::size_t) { ec_ = ec; });
    run();
    if (ec_) throw std::runtime_error("bridge write failed: " + ec_.message());
  }

  // Sends one request and returns the reply.
  Json call(int id, const std::string& command) {
    send(id, command);
    return Json::parse(read("no reply to " + command));
  }

  // The text of the next message; `what` names it in the error.
  std::string read(const std::string& what = "no message") {
    beast::flat_buffer buffer;
    beast::get_lowest_layer(ws_).expires_after(kProgramWait);
    ws_.async_read(buffer, [this](beast::error_code ec, std::size_t) { ec_ = ec; });
    run();
    if (ec_) throw std::runtime_error(what + ": " + ec_.message());
    return beast::buffers_to_string(buffer.data());
  }

 private:
  void run() {
    io_.restart();
    io_.run();
  }

  net::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::error_code ec_;
};

}  // namespace program_support

using program_support::Bridge;
using program_support::kProgramWait;
using program_support::Program;

}  // namespace tarnwick::testing
