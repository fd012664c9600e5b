/*
 * Writes log lines to standard error, stamped in UTC, with a process-wide level as the filter.
 * write drops what is below the level and always skips that test; both end in emit, where a mutex
 * keeps the lines of different threads from mixing.
 */
#include "log.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace relay::log {
namespace {
// Atomic, so enabled can test the level on any thread without taking the mutex.
std::atomic<int> g_level{static_cast<int>(level::info)};
std::mutex g_mutex;
const char* name(level lv) {
  switch (lv) {
    case level::debug:
      return "debug";
    case level::info:
      return "info";
    case level::warn:
      return "warn";
    case level::error:
      return "error";
  }
  return "?";
}
}  // namespace

void set_level(level lv) { g_level = static_cast<int>(lv); }

// Matching is case-sensitive. On unknown text it returns false and leaves `out` as the caller set
// it.
bool parse_level(std::string_view text, level& out) {
  if (text == "debug")
    out = level::debug;
  else if (text == "info")
    out = level::info;
  else if (text == "warn" || text == "warning")
    out = level::warn;
  else if (text == "error")
    out = level::error;
  else
    return false;
  return true;
}

bool enabled(level lv) { return static_cast<int>(lv) >= g_level.load(); }

namespace {
void emit(level lv, std::string_view text);
}

void always(std::string_view text) { emit(level::info, text); }

void write(level lv, std::string_view text) {
  if (enabled(lv)) emit(lv, text);
}

namespace {
void emit(level lv, std::string_view text) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // Milliseconds within the second: 1700000000123 since the epoch gives 123.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::lock_guard lock(g_mutex);
  // The precision bounds the read, as a string_view need not end in a null byte.
  std::fprintf(stderr, "%s.%03dZ [relay] %s: %.*s\n", stamp, static_cast<int>(ms), name(lv),
               static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}
}  // namespace

std::string short_id(std::string_view id) { return std::string(id.substr(0, 8)) + "..."; }

}  // namespace relay::log
