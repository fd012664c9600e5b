// One-line logging to standard error. Log lines never carry nonces,
// signatures or signal payloads; peers are named by their first 8 characters.
#pragma once
#include <string>
#include <string_view>

namespace relay::log {

enum class level { debug = 0, info = 1, warn = 2, error = 3 };

void set_level(level lv);
bool parse_level(std::string_view text, level& out);
bool enabled(level lv);
void write(level lv, std::string_view text);
// Written whatever the level (the "listening" line).
void always(std::string_view text);

inline void debug(std::string_view t) {
  if (enabled(level::debug)) write(level::debug, t);
}
inline void info(std::string_view t) { write(level::info, t); }
inline void warn(std::string_view t) { write(level::warn, t); }
inline void error(std::string_view t) { write(level::error, t); }

// "<first 8 characters>..." as peers are named in every log.
std::string short_id(std::string_view id);

}  // namespace relay::log
