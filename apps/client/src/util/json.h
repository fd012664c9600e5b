#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwick {
// Key order is part of the interface: records go out in declaration order.
using Json = nlohmann::ordered_json;

// Replies are written with `dump_reply`: compact, UTF-8 kept as it is, and
// bytes that are not UTF-8 replaced by U+FFFD instead of throwing.
inline std::string dump_reply(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Appends `text` as a JSON string, exactly as `dump_reply(Json(text))` writes
// it, for replies written straight from stored rows.
void append_json_text(std::string& out, std::string_view text);

// Appends `value` as a JSON number, as `dump_reply` writes it.
void append_json_integer(std::string& out, std::int64_t value);
}  // namespace tarnwick
