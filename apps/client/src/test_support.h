// Shared fixtures for the native tests: temporary folders, an application
// handle pointed at them, the real cr-sqlite library, and running the real
// binary with given input and environment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "files/app.h"

namespace tarnwick::testing {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The built cr-sqlite library beside the sources.
std::filesystem::path extension_path();

// An application handle with a fixed environment and no extension unless
// `build_extensions_dir` is given.
App make_app(std::map<std::string, std::string> env, std::filesystem::path build_extensions_dir = {},
             std::optional<std::filesystem::path> resource_dir = std::nullopt);

// A fresh connection on `file` (":memory:" by default).
db::Connection open_db(const std::string& file = ":memory:");

// Loads the real extension into `conn`; fails the test when it cannot.
void load_extension(db::Connection& conn);

// Runs one query and returns the first column of the first row as text
// (empty when there is no row).
std::string query_text(db::Connection& conn, const std::string& sql);
std::int64_t query_int(db::Connection& conn, const std::string& sql);

// The permission bits of `path` (not following a final link); -1 when it
// cannot be read.
int mode_of(const std::filesystem::path& path);

// Sets the process's umask for the lifetime of the object, so that a test
// sees what a typical desktop session (umask 022) would create.
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned mask);
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask();

 private:
  unsigned saved_;
};

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the tarnwick binary with `args`, feeding `input` on standard input,
// with the current environment plus `env` (a value of nullopt unsets).
ProcessResult run_binary(const std::vector<std::string>& args, const std::string& input,
                         const std::map<std::string, std::optional<std::string>>& env,
                         const std::filesystem::path& cwd = {});

// The tarnwick binary running beside the test, with pipes to its standard
// input, output and error, for tests that talk to it while it runs or stop
// it at a moment of their choosing. The destructor kills it (SIGKILL) if it
// still runs, and reaps it.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Writes all of `text` to its standard input; false once it stopped reading.
  bool write(const std::string& text);
  void close_input();
  // The next line of standard output, without its newline; nullopt at the
  // end of its output or when `limit` passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The complete lines it has written to standard output so far, without
  // waiting for more.
  std::vector<std::string> lines_so_far();
  void signal(int number) const;
  // Waits for it to end and returns the exit code (128 + signal number when
  // a signal ended it); after that `errors` holds all of standard error.
  int wait();
  const std::string& errors() const { return err_; }

 private:
  // Moves whatever is ready on standard output and error into the buffers,
  // waiting at most `limit_ms`; false once both are closed.
  bool pump(int limit_ms);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_fd_ = -1;
  std::string out_buffer_;
  std::string err_;
  std::optional<int> exit_code_;
};

}  // namespace tarnwick::testing
