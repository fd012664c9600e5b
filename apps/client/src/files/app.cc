/*
 * Builds the application handle from the running process and finds the data folder and the
 * cr-sqlite library from it, trying candidates in a fixed order.
 */
#include "files/app.h"

#include <cstdlib>
#include <system_error>

#include "util/utf8.h"

namespace tarnwick {

App App::from_process() {
  App app;
  app.getenv = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  std::error_code ec;
  // A Linux path; where it cannot be read, `resource_dir` stays unset and the installed library is
  // not looked for.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) app.resource_dir = exe.parent_path();
  return app;
}

std::filesystem::path data_dir(const App& app) {
  if (auto value = app.getenv(kDataDirVariable); value && is_valid_utf8(*value)) {
    return std::filesystem::path(*value);
  }
  // A relative value is passed over in favour of HOME.
  if (auto xdg = app.getenv("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return std::filesystem::path(*xdg) / kBundleIdentifier;
  }
  if (auto home = app.getenv("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "share" / kBundleIdentifier;
  }
  return std::filesystem::path(".");
}

std::optional<std::filesystem::path> resolve_extension_path(const App& app) {
  std::error_code ec;
  const auto dev = app.build_extensions_dir / kExtensionFileName;
  // With an empty folder, `dev` is the bare file name, which would be looked up in the working
  // directory.
  if (!app.build_extensions_dir.empty() && std::filesystem::exists(dev, ec)) return dev;
  if (!app.resource_dir) return std::nullopt;
  const auto installed = *app.resource_dir / "extensions" / kExtensionFileName;
  if (std::filesystem::exists(installed, ec)) return installed;
  return std::nullopt;
}

}  // namespace tarnwick
