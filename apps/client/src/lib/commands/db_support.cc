#include "lib/commands/db_support.h"

#include <chrono>

#include "files/app.h"

namespace tarnwick::db::support {
namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "null";
  }
}

}  // namespace

std::int64_t now_seconds(const bridge::Context& ctx) {
  const auto since_epoch = ctx.app.clock().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

bool RowReader::expect(int index, int type) {
  const int actual = stmt_.column_type(index);
  if (actual == type) return true;
  if (error_.empty()) {
    error_ = "column " + std::to_string(index) + " holds " + storage_class_name(actual) + ", expected " +
             storage_class_name(type);
  }
  return false;
}

std::string RowReader::text(int index) { return expect(index, SQLITE_TEXT) ? stmt_.column_text(index) : std::string(); }

std::string_view RowReader::text_view(int index) {
  return expect(index, SQLITE_TEXT) ? stmt_.column_text_view(index) : std::string_view();
}

std::int64_t RowReader::int64(int index) { return expect(index, SQLITE_INTEGER) ? stmt_.column_int64(index) : 0; }

std::int32_t RowReader::int32(int index) {
  // Truncation to the low 32 bits is intended; see the header.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(int64(index)) & 0xFFFFFFFFU));
}

const Json* RecordFields::find(std::string_view field) const {
  const auto it = record_.find(std::string(field));
  if (it == record_.end() || it->is_null()) return nullptr;
  return &*it;
}

Error RecordFields::error(const std::string& what) const {
  return err(ErrorCode::kInvalidArgument, "command " + std::string(args_.command()) + ": invalid value for key " +
                                              std::string(key_) + ": " + where_ + what);
}

Error RecordFields::invalid(std::string_view field, const std::string& what) const {
  return error("field " + std::string(field) + ": " + what);
}

Result<std::string> RecordFields::text(std::string_view field) const {
  const Json* value = find(field);
  if (value == nullptr) return error("missing field " + std::string(field));
  if (!value->is_string()) return invalid(field, "expected text");
  return value->get<std::string>();
}

Result<std::int64_t> RecordFields::integer(std::string_view field) const {
  const Json* value = find(field);
  if (value == nullptr) return error("missing field " + std::string(field));
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return invalid(field, "expected integer");
    return static_cast<std::int64_t>(u);
  }
  if (!value->is_number_integer()) return invalid(field, "expected integer");
  return value->get<std::int64_t>();
}

Result<std::optional<std::string>> RecordFields::opt_text(std::string_view field) const {
  const Json* value = find(field);
  if (value == nullptr) return std::optional<std::string>();
  if (!value->is_string()) return invalid(field, "expected text");
  return std::optional<std::string>(value->get<std::string>());
}

Result<std::optional<bool>> RecordFields::opt_boolean(std::string_view field) const {
  const Json* value = find(field);
  if (value == nullptr) return std::optional<bool>();
  if (!value->is_boolean()) return invalid(field, "expected boolean");
  return std::optional<bool>(value->get<bool>());
}

}  // namespace tarnwick::db::support
