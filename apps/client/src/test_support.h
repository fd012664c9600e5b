// Shared fixtures for the native tests: temporary folders, an application
// handle pointed at them, the real cr-sqlite library, and running the real
// binary with given input and environment.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "lib/app.h"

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

}  // namespace tarnwick::testing
