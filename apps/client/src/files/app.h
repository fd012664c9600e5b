// The application handle: where the program finds its data and resources.
// Built once in `main` from the environment; tests build their own.
#pragma once

#include <chrono>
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
  // A folder searched for the cr-sqlite library before the resource
  // folder. The program leaves it empty, so that a build loads the library
  // only from beside itself; tests point it at the library they use.
  std::filesystem::path build_extensions_dir;
  // The installed program's resource folder, when it can be told.
  std::optional<std::filesystem::path> resource_dir;
  // What the identity files are written through; tests put a wrapper here
  // to stop the writes at a chosen step. Never null.
  files::Env* env = files::Env::default_env();
  // The calendar clock of what the store dates (contacts added, groups created, keys seen,
  // messages deleted) and of the age at which deleted messages' ids are pruned; tests set
  // the time they need here.
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };

  // The real process environment and the folder of the running executable
  // as the resource folder.
  static App from_process();
};

// The data directory: `TARNWICK_DATA_DIR` when set to valid UTF-8 (taken
// literally, even when empty or relative), else the per-application data
// directory ($XDG_DATA_HOME or ~/.local/share, joined with the bundle
// identifier), else ".". Does not create it.
std::filesystem::path data_dir(const App& app);

// The cr-sqlite library: `build_extensions_dir`'s copy when set, then the
// one in `extensions/` in the resource folder; nullopt when neither exists.
std::optional<std::filesystem::path> resolve_extension_path(const App& app);

}  // namespace tarnwick
