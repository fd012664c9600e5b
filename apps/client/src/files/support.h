// What the file operations share: errors from the system, a descriptor closed
// when it goes out of scope, and Base64 both ways.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <optional>
#include <vector>
#include "files/files.h"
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

// The bytes of standard Base64 with padding; nullopt for anything else.
std::optional<std::vector<std::uint8_t>> bytes_of_base64(const std::string& text);

}  // namespace tarnwick::files
