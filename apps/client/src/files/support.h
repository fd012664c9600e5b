// What the file commands share: errors from the system, a descriptor closed
// when it goes out of scope, Base64 of read bytes, the commands' unsigned
// arguments and the environment a command sees.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "files/files.h"
#include "lib/commands.h"
#include "util/result.h"

namespace tarnwick::files {

// `prefix` followed by the system's text for `error` (an errno value) or `ec`.
Error io_error(const char* prefix, int error);
Error io_error(const char* prefix, const std::error_code& ec);

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }

 private:
  int fd_;
};

// Standard Base64 with padding.
std::string base64_of(std::span<const std::uint8_t> bytes);

// The integer argument `key`, refused when it is negative.
Result<std::uint64_t> non_negative(const bridge::Args& args, std::string_view key);

// The application's environment; a handle built without one has none.
Getenv environment_of(const bridge::Context& ctx);

}  // namespace tarnwick::files
