/*
 * Checks that encoding gives lower case, that decoding takes mixed case and empty text, and that
 * malformed text yields the exact error message.
 */
#include "util/hex.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(Hex, RoundTripAndErrors) {
  const std::vector<std::uint8_t> bytes{0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(to_hex(bytes), "007fabff");
  EXPECT_EQ(*from_hex("007FabFF"), bytes);
  EXPECT_TRUE(from_hex("")->empty());

  // The cases cover odd length, a bad first digit, a bad second digit, a space, and a non-ASCII
  // byte, which is shown by value.
  const std::pair<const char*, const char*> errors[] = {
      {"abc", "odd length 3"},
      {"zz", "invalid character 'z' at position 0"},
      {"0g", "invalid character 'g' at position 1"},
      {"00 1", "invalid character ' ' at position 2"},
      {"00\xc3\xa9", "invalid character byte 0xc3 at position 2"},
  };
  for (const auto& [text, message] : errors) {
    auto decoded = from_hex(text);
    ASSERT_FALSE(decoded.ok()) << text;
    EXPECT_EQ(decoded.error(), message);
  }
}

}  // namespace
}  // namespace tarnwick
