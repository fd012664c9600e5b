// The application handle: where the program finds its data and resources.
// Built once in `main` from the environment; tests build their own.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "files/env.h"

namespace tarnwick {

inline constexpr const char* kProductName = "tarnwick";
inline constexpr const char* kVersion = "0.4.4";
inline constexpr const char* kBundleIdentifier = "com.tarnwick.desktop";
inline constexpr const char* kDescription = "tarnwick \u2014 decentralized encrypted P2P communication";
inline constexpr const char* kDataDirVariable = "TARNWICK_DATA_DIR";

#if defined(__APPLE__)
inline constexpr const char* kExtensionFileName = "crsqlite.dylib";
#elif defined(_WIN32)
inline constexpr const char* kExtensionFileName = "crsqlite.dll";
#else
inline constexpr const char* kExtensionFileName = "crsqlite.so";
#endif

struct App {
  // Looks up an environment variable; nullopt when unset.
  std::function<std::optional<std::string>(const char*)> getenv;
  // The `extensions` folder beside the native sources of a development build.
  std::filesystem::path build_extensions_dir;
  // The installed program's resource folder, when it can be told.
  std::optional<std::filesystem::path> resource_dir;
  // What the identity files are written through; tests put a wrapper here
  // to stop the writes at a chosen step. Never null.
  files::Env* env = files::Env::default_env();

  // The real process environment, the build-time extension folder and the
  // folder of the running executable as the resource folder.
  static App from_process();
};

// The data directory: `TARNWICK_DATA_DIR` when set to valid UTF-8 (taken
// literally, even when empty or relative), else the per-application data
// directory ($XDG_DATA_HOME or ~/.local/share, joined with the bundle
// identifier), else ".". Does not create it.
std::filesystem::path data_dir(const App& app);

// The cr-sqlite library: the development copy first, then the installed
// one; nullopt when neither exists.
std::optional<std::filesystem::path> resolve_extension_path(const App& app);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(const std::string& text);

}  // namespace tarnwick
