#include "util/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tarnwick {
namespace {

// The writers used for replies straight from stored rows give the library's
// own text, byte for byte, whatever the stored bytes are.
TEST(Json, WrittenTextsAndNumbersMatchTheLibrarysDump) {
  using namespace std::string_literals;
  const std::string texts[] = {
      "",
      "01HZX3K9Q4ZV6R8T2M5N7P0B1C",
      "plain words, ~ and / and 0x7f: \x7f",
      "quote \" backslash \\",
      "controls \b\f\n\r\t \x01 \x1f and a zero \0 byte"s,
      "Gr\xc3\xbc\xc3\x9f"
      "e \xf0\x9f\x91\x8b",
      "bad bytes \xff\xfe, a cut sequence \xe2\x82 and an overlong \xc0\xaf",
      "a lone surrogate \xed\xa0\x80 end",
  };
  for (const std::string& text : texts) {
    std::string out = "[";
    append_json_text(out, text);
    EXPECT_EQ(out, "[" + dump_reply(Json(text))) << ::testing::PrintToString(text);
  }
  const std::int64_t numbers[] = {
      0, -1, 7, 1700000000123, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
  for (const std::int64_t n : numbers) {
    std::string out;
    append_json_integer(out, n);
    EXPECT_EQ(out, dump_reply(Json(n)));
  }
}

}  // namespace
}  // namespace tarnwick
