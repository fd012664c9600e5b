/*
 * Converts a single SQLite value to SQL literal text and back by plain string work, with no
 * database involved. Encoding picks the form from the variant's type; decoding picks the type from
 * the literal's outer characters and leaves what is neither NULL, text nor blob to the number
 * parser. The two directions must change together, since a point or an exponent is all that tells
 * a real from an integer.
 */
#include "db/sync.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "util/hex.h"

namespace tarnwick::db::sync {
namespace {

// Far above the largest double, about 1.8e308. Both directions share these constants, and decoding
// compares the whole text, so another spelling such as 1e999 is refused as out of range.
constexpr std::string_view kPositiveInfinity = "9.0e999";
constexpr std::string_view kNegativeInfinity = "-9.0e999";

std::string upper_hex(std::span<const std::uint8_t> bytes) {
  std::string text = to_hex(bytes);
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string encode_real(double value) {
  if (std::isinf(value)) return std::string(value > 0 ? kPositiveInfinity : kNegativeInfinity);
  char buffer[64];
  // With no format given, to_chars writes the shortest text that reads back to the same double:
  // 3.0 becomes "3" and gets ".0" below, while 1e+300 already has its exponent.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  // A real must not read back as an integer.
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

Result<Value> decode_number(std::string_view literal) {
  const char* first = literal.data();
  const char* last = literal.data() + literal.size();
  const bool is_real = literal.find_first_of(".eE") != std::string_view::npos;
  if (!is_real) {
    std::int64_t integer = 0;
    // from_chars stops at the first character that does not fit, so "12abc" parses as 12 and is
    // caught by `end != last`. An integer beyond 64 bits is an error and is not turned into a
    // real, which would change its type.
    const auto [end, ec] = std::from_chars(first, last, integer);
    if (ec == std::errc::result_out_of_range) return err("integer out of range: " + std::string(literal));
    if (ec != std::errc() || end != last) return err("not a value literal: " + std::string(literal));
    return Value(integer);
  }
  // Must come before from_chars, which would report these two as out of range.
  if (literal == kPositiveInfinity) return Value(std::numeric_limits<double>::infinity());
  if (literal == kNegativeInfinity) return Value(-std::numeric_limits<double>::infinity());
  double real = 0;
  const auto [end, ec] = std::from_chars(first, last, real, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) return err("real out of range: " + std::string(literal));
  // from_chars also reads "inf" and "nan", which are no SQL literals.
  if (ec != std::errc() || end != last || !std::isfinite(real)) {
    return err("not a value literal: " + std::string(literal));
  }
  return Value(real);
}

}  // namespace

std::string encode_value(const Value& value) {
  struct Encoder {
    std::string operator()(const Null&) const { return "NULL"; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return encode_real(v); }
    std::string operator()(const Text& v) const {
      std::string text = "'";
      for (char c : v.bytes) {
        if (c == '\'') text += '\'';
        text += c;
      }
      return text + "'";
    }
    std::string operator()(const Blob& v) const { return "X'" + upper_hex(v) + "'"; }
  };
  return std::visit(Encoder{}, value);
}

Result<Value> decode_value(std::string_view literal) {
  if (literal == "NULL") return Value(Null{});
  // The length test keeps a lone quote from counting as both the opening and the closing one.
  if (literal.size() >= 2 && literal.front() == '\'' && literal.back() == '\'') {
    Text text;
    const std::string_view inner = literal.substr(1, literal.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\'') {
        // A quote must be followed by its double within `inner`. For 'it''s' the pair at index 2
        // and 3 is appended as one quote; for 'a'' the quote is the last of `inner`, so it is
        // refused.
        if (i + 1 >= inner.size() || inner[i + 1] != '\'') return err("unescaped quote in text literal");
        ++i;
      }
      text.bytes += inner[i];
    }
    return Value(std::move(text));
  }
  // X'' is the shortest form; a shorter input would make the size below wrap around. X'00FF' has 7
  // characters, so 4 are taken from index 2: 00FF.
  if (literal.size() >= 3 && (literal[0] == 'X' || literal[0] == 'x') && literal[1] == '\'' && literal.back() == '\'') {
    auto bytes = from_hex(literal.substr(2, literal.size() - 3));
    if (!bytes) return wrap("invalid blob literal: ", bytes);
    return Value(std::move(bytes).value());
  }
  return decode_number(literal);
}

}  // namespace tarnwick::db::sync
