// The SQL-literal decoder of replication: every `pk` and `val` of a change a
// peer sends goes through decode_value. Whatever it admits must encode back
// to a literal that decodes to the same value, and that literal must be the
// canonical one (encoding it again gives the same text).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "db/sync.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tarnwick::db::sync::decode_value;
  using tarnwick::db::sync::encode_value;
  const std::string_view literal(reinterpret_cast<const char*>(data), size);
  const auto decoded = decode_value(literal);
  if (!decoded) return 0;
  const std::string canonical = encode_value(*decoded);
  const auto again = decode_value(canonical);
  if (!again || !(*again == *decoded)) std::abort();
  if (encode_value(*again) != canonical) std::abort();
  return 0;
}
