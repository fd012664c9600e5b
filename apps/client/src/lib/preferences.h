// The UI layer's preferences (theme, notification switches, known relays...),
// kept in one file of the data directory. The page's own storage cannot keep
// them: its origin carries the UI server's port, which is new at every launch.
// They are read before any identity exists (the set-up screen has a theme
// too), so they live beside the store rather than in it.
#pragma once

#include <cstddef>
#include <string_view>

#include "lib/commands.h"

namespace tarnwick::bridge::prefs {

// The file in the data directory, a JSON object of text keys and text values.
inline constexpr const char* kFileName = "preferences.json";

// Bounds that keep the file small enough to be read whole at every start.
inline constexpr std::size_t kMaxKeyBytes = 128;
inline constexpr std::size_t kMaxValueBytes = 64U * 1024U;
inline constexpr std::size_t kMaxFileBytes = 1024U * 1024U;
inline constexpr std::size_t kMaxKeys = 256;

// The page's bridge session is per window and grants the bridge itself: never
// a preference, whatever the page asks.
inline constexpr std::string_view kBridgeSessionKey = "tarnwick:bridge-session";

// {} → every stored preference as an object of text values. A missing file
// is no preference; an unreadable or malformed one is treated the same way
// (the next write replaces it), so a damaged file never stops the start.
Result<Json> prefs_get_all(const Args& args, Context& ctx);
// {key, value} → null. Errors: "preference key: ..." for an empty, over-long
// or refused key, "preference value: too long", "preferences: full" when the
// file would pass its bounds, "preferences: " and the write step's text when
// the file cannot be written.
Result<Json> prefs_set(const Args& args, Context& ctx);
// {key} → null; a key that is not there is no error.
Result<Json> prefs_remove(const Args& args, Context& ctx);

}  // namespace tarnwick::bridge::prefs
