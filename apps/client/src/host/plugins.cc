/*
 * Answers the page's plugin requests by command name and shows the file dialog by running another
 * program as a child. A request goes through `answer`, which builds the reply itself, asks the
 * updater, or calls `open_dialog`; that blocks in `run_program` until the child ends. Meanwhile
 * `stop` may come from another thread, so the child's process id and the stopping flag are shared
 * under `child_mu_`.
 */
#include "host/plugins.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files/app.h"
#include "util/fd.h"

namespace tarnwick::host {
namespace {

Json reply_with(const Json& id, Result<Json> result) {
  Json reply = Json::object();
  reply["id"] = id;
  if (result) {
    reply["result"] = std::move(result).value();
  } else {
    reply["error"] = result.error();
  }
  return reply;
}

// A missing key or a value that is not a boolean counts as false.
bool flag(const Json& args, const char* key) {
  const auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

Result<ProgramOutput> run_program(const std::vector<std::string>& argv, const std::function<void(pid_t)>& started) {
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return err(std::string("pipe failed: ") + std::strerror(errno));
  // Built before fork: the child may only make async-signal-safe calls.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    const int saved = errno;
    close(out_pipe[0]);
    close(out_pipe[1]);
    return err(std::string("fork failed: ") + std::strerror(saved));
  }
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    close_descriptors_from(3);
    execvp(args[0], args.data());
    _exit(127);
  }
  // While the parent kept its own write end open, the read loop below would never see end of file.
  close(out_pipe[1]);
  // Comes before the reads, which block until the child's output closes; later would be too late
  // to end a waiting dialog.
  if (started) started(pid);
  ProgramOutput output{0, {}};
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(out_pipe[0], buffer, sizeof buffer);
    if (n > 0) {
      output.out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(out_pipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal is reported as a shell does: SIGTERM (15) gives 128 + 15 = 143.
  output.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The child exits with 127 when execvp fails; a program that itself exits with 127 gets the same
  // error.
  if (output.exit_code == 127) return err("cannot run " + argv[0]);
  return output;
}

void Plugins::stop() {
  std::lock_guard lock(child_mu_);
  stopping_ = true;
  // The check matters: kill with -1 would signal every process this user may signal.
  if (child_ > 0) ::kill(child_, SIGTERM);
}

Result<Json> Plugins::open_dialog(const Json& args) {
  {
    std::lock_guard lock(child_mu_);
    if (stopping_) return err("open dialog failed: the program is ending");
  }
  std::vector<std::string> argv{config_.dialog_program, "--file-selection"};
  if (flag(args, "multiple")) {
    argv.emplace_back("--multiple");
    // A newline instead of zenity's default "|" lets the loop below split the output by line, so a
    // path containing "|" stays whole.
    argv.emplace_back("--separator=\n");
  }
  if (flag(args, "directory")) argv.emplace_back("--directory");
  if (const auto it = args.find("title"); it != args.end() && it->is_string()) {
    argv.emplace_back("--title=" + it->get<std::string>());
  }
  auto run = run_program(argv, [this](pid_t pid) {
    std::lock_guard lock(child_mu_);
    child_ = pid;
    // Catches a `stop` that ran after the check at the top but before the child was recorded, when
    // it had no process to signal.
    if (stopping_) ::kill(pid, SIGTERM);
  });
  {
    std::lock_guard lock(child_mu_);
    child_ = -1;
  }
  if (!run) return err("open dialog failed: " + run.error());
  // zenity answers 1 when the person cancels.
  if (run->exit_code == 1) return Json(nullptr);
  if (run->exit_code != 0) return err("open dialog failed: exit status " + std::to_string(run->exit_code));
  Json paths = Json::array();
  std::string_view rest = run->out;
  // "/a\n/b\n" gives ["/a", "/b"]; the last line counts with or without its newline.
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (!line.empty()) paths.push_back(std::string(line));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  if (paths.empty()) return Json(nullptr);
  return paths;
}

Json Plugins::answer(const Json& request) {
  const Json id = request.contains("id") ? request["id"] : Json(nullptr);
  // The request must hold a string "command"; `CommandRunner::submit` sends only such requests
  // here.
  const std::string command = request["command"].get<std::string>();
  static const Json kEmpty = Json::object();
  const auto args_it = request.find("args");
  const Json& args = args_it != request.end() && args_it->is_object() ? *args_it : kEmpty;

  if (command == "plugin:app.config") {
    Json config = Json::object();
    config["productName"] = kProductName;
    config["version"] = kVersion;
    config["defaultRelay"] = config_.default_relay;
    config["ipGeoEndpoint"] = config_.ip_geo_endpoint;
    return reply_with(id, config);
  }
  if (command == "plugin:dialog.open") return reply_with(id, open_dialog(args));
  if (command == "plugin:updater.check") return reply_with(id, updater_.check());
  if (command == "plugin:updater.install") {
    auto installed = updater_.install();
    if (!installed) return reply_with(id, std::move(installed).take_error());
    return reply_with(id, Json(nullptr));
  }
  if (command == "plugin:process.exit" || command == "plugin:process.relaunch") {
    int code = 0;
    if (const auto it = args.find("code"); it != args.end() && it->is_number_integer()) code = it->get<int>();
    // Runs before the reply is returned, so a callback that ended the process on the spot would
    // lose the reply.
    if (config_.request_exit) config_.request_exit(code, command == "plugin:process.relaunch");
    return reply_with(id, Json(nullptr));
  }
  return reply_with(id, err("command " + command + " not found"));
}

}  // namespace tarnwick::host
