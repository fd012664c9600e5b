/*
 * Wraps system calls and libsodium so that callers deal only with errors, scopes, strings and
 * vectors.
 */
#include "files/support.h"

#include <sodium.h>
#include <unistd.h>

namespace tarnwick::files {

Error io_error(const char* prefix, int error) {
  return err(ErrorCode::kIo, prefix + std::system_category().message(error));
}
Error io_error(const char* prefix, const std::error_code& ec) { return err(ErrorCode::kIo, prefix + ec.message()); }

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string base64_of(std::span<const std::uint8_t> bytes) {
  // The length macro counts the closing NUL: 2 bytes need 5 characters, and the text ends up with
  // 4.
  const std::size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string text(size, '\0');
  sodium_bin2base64(text.data(), size, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(size - 1);  // the encoder's terminating NUL
  return text;
}

std::optional<std::vector<std::uint8_t>> bytes_of_base64(const std::string& text) {
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // The decoder may stop early at a character it does not know, so `end` must have reached the end
  // of the text.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

}  // namespace tarnwick::files
