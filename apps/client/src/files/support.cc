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
  const std::size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string text(size, '\0');
  sodium_bin2base64(text.data(), size, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(size - 1);  // the encoder's terminating NUL
  return text;
}

Result<std::uint64_t> non_negative(const bridge::Args& args, std::string_view key) {
  const std::int64_t value = args.integer(key);
  if (value < 0) {
    return err(ErrorCode::kInvalidArgument, "command " + std::string(args.command()) + ": invalid type for key " +
                                                std::string(key) + ": expected unsigned integer");
  }
  return static_cast<std::uint64_t>(value);
}

Getenv environment_of(const bridge::Context& ctx) {
  if (ctx.app.getenv) return ctx.app.getenv;
  return [](const char*) -> std::optional<std::string> { return std::nullopt; };
}

}  // namespace tarnwick::files
