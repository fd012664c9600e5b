// Change-set replication of `messages` between devices of one identity,
// through the cr-sqlite change feed (`crsql_changes`).
//
// CrChange, as it crosses the bridge: {table, pk, cid, val, colVersion,
// dbVersion, siteId, cl, seq}. The feed keeps `pk` as a blob and `val` with
// its column's own SQLite type, but a change travels as JSON text, so both
// are carried as SQL literals (see `encode_value`) and turned back into the
// same typed value before they are merged. `siteId` is upper-case hex.
//
// All three commands need the extension loaded on the store; without it
// each fails on its first statement with its error text. They hold the
// store lock for their whole body and use no transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace tarnwick::db::sync {

// One SQLite value of any storage class.
struct Null {
  bool operator==(const Null&) const = default;
};
struct Text {
  std::string bytes;
  bool operator==(const Text&) const = default;
};
using Blob = std::vector<std::uint8_t>;
using Value = std::variant<Null, std::int64_t, double, Text, Blob>;

// A value as SQL literal text, so that its type survives a trip through a
// JSON string:
//   integer  42, -7
//   real     1.5, 3.0, 1e+300 (always with a "." or an exponent; the
//            shortest text that reads back to the same double; the
//            infinities as 9.0e999 and -9.0e999, which overflow to them)
//   text     'it''s' (single quotes, an inner quote doubled)
//   blob     X'00FF' (upper-case hex)
//   NULL     NULL
std::string encode_value(const Value& value);

// Reads a literal written by `encode_value` (hex and the X prefix in
// either case). Nothing else is accepted: on error returns a description
// such as "not a value literal: abc" for the caller to put behind its
// prefix. Never runs SQL.
Result<Value> decode_value(std::string_view literal);

}  // namespace tarnwick::db::sync
