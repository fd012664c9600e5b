/*
 * Works out where the program keeps its data and where it finds the cr-sqlite library.
 * `from_process` ties an App to the real environment and executable; the path functions consult
 * only that handle and the file system, trying their candidates in a fixed order, so a test can
 * supply its own environment.
 */
#include "lib/app.h"

#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace tarnwick {

// The lead byte gives the number of continuation bytes, and each of those adds six bits to `cp`.
// For C3 A9, 3 shifted by six plus 0x29 gives 0xE9. Empty text is valid.
bool is_valid_utf8(const std::string& text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= n) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Indexed by `extra`: the smallest code point that needs that length. C0 80 decodes to 0,
    // below 0x80, so this overlong form is refused.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

App App::from_process() {
  App app;
  app.getenv = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  std::error_code ec;
  // The error_code overload does not throw; if the link cannot be read, `resource_dir` stays
  // unset.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) app.resource_dir = exe.parent_path();
  return app;
}

std::filesystem::path data_dir(const App& app) {
  if (auto value = app.getenv(kDataDirVariable); value && is_valid_utf8(*value)) {
    return std::filesystem::path(*value);
  }
  // A relative value is skipped and the search moves on to HOME.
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
  // Without the emptiness test, `dev` would be a bare file name looked up in the working
  // directory.
  if (!app.build_extensions_dir.empty() && std::filesystem::exists(dev, ec)) return dev;
  if (!app.resource_dir) return std::nullopt;
  const auto installed = *app.resource_dir / "extensions" / kExtensionFileName;
  if (std::filesystem::exists(installed, ec)) return installed;
  return std::nullopt;
}

}  // namespace tarnwick
