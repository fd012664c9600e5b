/*
 * Gives the tests throwaway folders, an App with a made-up environment, short SQLite queries, and
 * two ways to run the built program. run_binary hands over all input, collects both outputs and
 * returns when the program has ended; Child keeps it running so that a test can write, read lines
 * and send signals in turn. Both build the child's environment and translate its exit status with
 * the same helpers. Most helpers throw when their set-up fails, while load_extension reports
 * through test assertions.
 */
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

// Has to stand outside the namespace: declared inside, it would name another variable than the C
// library's.
extern char** environ;

namespace tarnwick::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-test-XXXXXX").string();
  // mkdtemp replaces the six X in place, so it needs the string's own writable buffer, and pattern
  // holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form does not throw for a failed removal, which must not escape from a
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

// The permission bits without the file type: 0100600 becomes 0600. A symbolic link is reported
// itself, not its target, and a path that cannot be examined gives -1.
int mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

// umask() sets the new mask and returns the old one in one call. The mask belongs to the whole
// process, so other threads are affected until the destructor restores it.
ScopedUmask::ScopedUmask(unsigned mask) : saved_(::umask(static_cast<mode_t>(mask))) {}
ScopedUmask::~ScopedUmask() { ::umask(static_cast<mode_t>(saved_)); }

std::filesystem::path extension_path() { return TARNWICK_EXTENSION_PATH; }

App make_app(std::map<std::string, std::string> env, std::filesystem::path build_extensions_dir,
             std::optional<std::filesystem::path> resource_dir) {
  App app;
  // The function owns its copy of the map and never asks the real environment. A variable set to
  // "" is returned as an empty string, a missing one as nullopt.
  app.getenv = [env = std::move(env)](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  app.build_extensions_dir = std::move(build_extensions_dir);
  app.resource_dir = std::move(resource_dir);
  return app;
}

db::Connection open_db(const std::string& file) {
  auto conn = db::Connection::open(file);
  if (!conn) throw std::runtime_error("open failed: " + conn.error());
  return std::move(conn).value();
}

// A failed ASSERT leaves only this function; the calling test goes on unless it checks for the
// failure itself.
void load_extension(db::Connection& conn) {
  ASSERT_TRUE(std::filesystem::exists(extension_path())) << "the cr-sqlite library is not built: " << extension_path();
  sqlite3_db_config(conn.get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
  char* message = nullptr;
  const int rc = sqlite3_load_extension(conn.get(), extension_path().c_str(), nullptr, &message);
  // Copied before sqlite3_free releases SQLite's buffer. The pointer stays null on success, and
  // freeing null does nothing.
  const std::string text = message != nullptr ? message : "";
  sqlite3_free(message);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

std::string query_text(db::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) throw std::runtime_error(sql + ": " + stmt.error());
  auto row = stmt->step();
  if (!row) throw std::runtime_error(sql + ": " + row.error());
  // First column of the first row. A query without rows gives "", just like an empty text, while
  // an SQL error throws.
  return *row ? stmt->column_text(0) : std::string();
}

std::int64_t query_int(db::Connection& conn, const std::string& sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) throw std::runtime_error(sql + ": " + stmt.error());
  auto row = stmt->step();
  if (!row) throw std::runtime_error(sql + ": " + row.error());
  // No row reads as 0, so a test expecting 0 cannot tell it from a stored zero.
  return *row ? stmt->column_int64(0) : 0;
}

namespace {

// The current environment with `env` applied (a value of nullopt unsets).
std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // Drops each name that env mentions, also those set again below; otherwise the child would get
    // two entries for one name. With HOME mapped to "/x" the old entry goes and HOME=/x is added;
    // with nullopt it just goes.
    if (env.count(entry.substr(0, entry.find('='))) == 0) strings.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) strings.push_back(name + "=" + *value);
  }
  return strings;
}

// The result points into the strings, which must stay alive and unchanged until execve has run.
// The null at the end is how execve finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Follows the shell's convention for a program ended by a signal: SIGKILL, number 9, gives 137.
int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

ProcessResult run_binary(const std::vector<std::string>& args, const std::string& input,
                         const std::map<std::string, std::optional<std::string>>& env,
                         const std::filesystem::path& cwd) {
  // A child that exits without reading its input would otherwise end the test process with
  // SIGPIPE. Now write() fails instead, and the loop below handles that. The setting stays for the
  // rest of the process.
  signal(SIGPIPE, SIG_IGN);
  int in_pipe[2];
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");

  std::vector<std::string> env_strings = child_environment(env);
  std::vector<std::string> argv_strings{TARNWICK_BINARY};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // The child must not keep the writing end of its own input, or it would never see the end of
    // that input.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    // _exit skips the exit handlers and stream buffers copied from the test process. A caller sees
    // 126 for an unusable working folder and 127 for a program that could not be started.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv_ptrs;
    for (auto& a : argv_strings) argv_ptrs.push_back(a.data());
    argv_ptrs.push_back(nullptr);
    std::vector<char*> env_ptrs;
    for (auto& e : env_strings) env_ptrs.push_back(e.data());
    env_ptrs.push_back(nullptr);
    execve(argv_ptrs[0], argv_ptrs.data(), env_ptrs.data());
    _exit(127);
  }
  close(in_pipe[0]);
  // As long as the parent held a writing end of the outputs, its reads would never reach the end.
  close(out_pipe[1]);
  close(err_pipe[1]);

  ProcessResult result;
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  bool out_open = true;
  bool err_open = true;
  char buffer[65536];
  // Both outputs are read in one loop, so a child that fills one pipe does not stall while the
  // parent waits on the other.
  while (out_open || err_open) {
    pollfd fds[3];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out_pipe[0], POLLIN, 0};
    if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    // The minute applies to each wait, not to the whole run. When it passes without an event, the
    // output so far is kept.
    if (poll(fds, n, 60000) <= 0) break;
    for (nfds_t i = 0; i < n; ++i) {
      // A hang-up counts as an event too: the read then returns 0 and the stream is marked as
      // closed.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        const ssize_t w = write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // Closing tells the child that its input has ended. After a failed write the rest is given
        // up, but the outputs are still read. The -1 keeps the descriptor out of the next poll.
        if (w < 0 || written == input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      const ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
      if (r <= 0) {
        if (fds[i].fd == out_pipe[0])
          out_open = false;
        else
          err_open = false;
        continue;
      }
      (fds[i].fd == out_pipe[0] ? result.out : result.err).append(buffer, static_cast<std::size_t>(r));
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = exit_code_of(status);
  return result;
}

Child::Child(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env) {
  ::signal(SIGPIPE, SIG_IGN);
  int in_pipe[2];
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec also keeps these ends out of other programs the test starts; one of them holding
  // the input pipe open would make close_input() ineffective. The copies dup2 makes as 0, 1 and 2
  // do not carry the flag.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> env_strings = child_environment(env);
  std::vector<std::string> argv_strings{TARNWICK_BINARY};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  // Prepared before the fork, so that the child allocates nothing before execve.
  auto argv = pointers(argv_strings);
  auto envp = pointers(env_strings);
  pid_ = fork();
  if (pid_ == 0) {
    if (dup2(in_pipe[0], 0) < 0 || dup2(out_pipe[1], 1) < 0 || dup2(err_pipe[1], 2) < 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

Child::~Child() {
  // Without a stored exit code the child has not been reaped: it is killed and collected so that
  // nothing outlives the test. With one, the process number may already belong to another process.
  if (!exit_code_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (const int fd : {in_, out_, err_fd_}) {
    if (fd >= 0) close(fd);
  }
}

// Continues after short writes and interruptions. True means the pipe took the whole text, not
// that the child has read it; false means the input is closed or the write failed.
bool Child::write(const std::string& text) {
  std::size_t written = 0;
  while (in_ >= 0 && written < text.size()) {
    const ssize_t n = ::write(in_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return in_ >= 0;
}

void Child::close_input() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

// One round of reading into the two buffers. False means both streams have ended; a timeout gives
// true as well, so callers keep their own deadline.
bool Child::pump(int limit_ms) {
  pollfd fds[2];
  nfds_t n = 0;
  if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) return false;
  if (poll(fds, n, limit_ms) <= 0) return true;
  char buffer[65536];
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    const ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
    // Decided before the descriptor is set to -1 below, after which the comparison would no longer
    // hold.
    const bool is_out = fds[i].fd == out_;
    if (r <= 0) {
      close(fds[i].fd);
      (is_out ? out_ : err_fd_) = -1;
      continue;
    }
    (is_out ? out_buffer_ : err_).append(buffer, static_cast<std::size_t>(r));
  }
  return true;
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The buffer is searched before the time is checked, so a line that has already arrived is
    // returned even with a limit of 0.
    if (const auto newline = out_buffer_.find('\n'); newline != std::string::npos) {
      std::string line = out_buffer_.substr(0, newline);
      out_buffer_.erase(0, newline + 1);
      return line;
    }
    // Computed anew each round, since output on standard error or half a line also ends a pump
    // early.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (out_ < 0 || left.count() <= 0) return std::nullopt;
    pump(static_cast<int>(left.count()));
  }
}

// Looks without taking: read_line still returns the same lines later. From "a\nb\nc" it lists a
// and b, and c waits for its newline.
std::vector<std::string> Child::lines_so_far() {
  pump(0);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t newline; (newline = out_buffer_.find('\n', start)) != std::string::npos; start = newline + 1) {
    lines.push_back(out_buffer_.substr(start, newline - start));
  }
  return lines;
}

void Child::signal(int number) const {
  if (!exit_code_) ::kill(pid_, number);
}

// Does not close the input, so a child that reads to the end of input needs close_input() or a
// signal first. Later calls return the stored code.
int Child::wait() {
  if (!exit_code_) {
    // Reads until both outputs end before collecting the child, which could otherwise hang on a
    // full pipe. The second is the length of one round, not a limit on the wait.
    while (pump(1000)) {
    }
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exit_code_ = exit_code_of(status);
  }
  return *exit_code_;
}

}  // namespace tarnwick::testing
