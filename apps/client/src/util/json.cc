#include "util/json.h"

#include <algorithm>
#include <charconv>

namespace tarnwick {

void append_json_text(std::string& out, std::string_view text) {
  // Printable ASCII without a quote or a backslash goes out as it is: ids,
  // keys and ciphertext in hex, most names. Anything else (escapes, UTF-8 to
  // check) takes the library's own writer, so both give the same text.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
  });
  if (!plain) {
    out += dump_reply(Json(std::string(text)));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

void append_json_integer(std::string& out, std::int64_t value) {
  char digits[24];
  const auto written = std::to_chars(std::begin(digits), std::end(digits), value);
  out.append(digits, written.ptr);
}

}  // namespace tarnwick
