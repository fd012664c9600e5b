/*
 * Turns bytes into hex text and back, two characters per byte; decoding stops at the first bad
 * character and returns an error naming its position, never a partial result.
 */
#include "util/hex.h"

namespace tarnwick {
namespace {

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string describe(char c) {
  // Plain char may be signed; without the cast a byte such as 0xff would be negative and index
  // outside kDigits.
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  static constexpr char kDigits[] = "0123456789abcdef";
  return std::string("byte 0x") + kDigits[u >> 4U] + kDigits[u & 0xFU];
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4U]);
    out.push_back(kDigits[b & 0xFU]);
  }
  return out;
}

Result<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  // An even length keeps text[i + 1] below in range; empty text passes and gives an empty vector.
  if (text.size() % 2 != 0) return err(ErrorCode::kInvalidArgument, "odd length " + std::to_string(text.size()));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    if (hi < 0)
      return err(ErrorCode::kInvalidArgument,
                 "invalid character " + describe(text[i]) + " at position " + std::to_string(i));
    const int lo = nibble(text[i + 1]);
    if (lo < 0)
      return err(ErrorCode::kInvalidArgument,
                 "invalid character " + describe(text[i + 1]) + " at position " + std::to_string(i + 1));
    // Both digits are 0 to 15 here, so they fill one byte: "a5" gives (10 << 4) | 5 = 165.
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

}  // namespace tarnwick
