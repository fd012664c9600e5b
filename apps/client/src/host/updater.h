// The updater shell plugin: looks for a newer release on the update feed,
// and installs it over the program file once its minisign signature checks
// out against the update key built into the program.
//
// The feed is <base URL>/releases/latest.json:
//   {"version": "1.2.3",                      semantic version of the release
//    "notes": "...", "pub_date": "...",       free text, both optional
//    "platforms": {
//      "linux-x86_64": {"url": "https://.../tarnwick",   the program file
//                       "signature": "..."}}}            its .minisig file, as
//                                                        text or Base64 of it
// A release is offered when its version is newer than the running one.
// Installing downloads the file, verifies it with the update key (the key id
// must match; "ED" and legacy "Ed" signatures both count; the trusted comment
// must carry a valid global signature and name the feed's version as a field
// "version:<version>", so that an older signed build cannot be offered as a
// newer one: sign releases with `minisign -S -t "version:1.2.3"`), and only
// then writes it beside the program file and renames it over that file.
// Anything that fails leaves the folder as it was.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "files/app.h"
#include "util/json.h"
#include "util/result.h"

namespace tarnwick::host {

inline constexpr const char* kUpdateUrlVariable = "TARNWICK_UPDATE_URL";
inline constexpr const char* kUpdateKeyVariable = "TARNWICK_UPDATE_PUBKEY";
inline constexpr const char* kFeedPath = "/releases/latest.json";
inline constexpr std::size_t kMaxManifestBytes = 1024U * 1024U;
inline constexpr std::size_t kMaxDownloadBytes = 512U * 1024U * 1024U;

// The platform key of this build in the feed's "platforms", e.g.
// "linux-x86_64".
const char* current_platform();

struct UpdaterConfig {
  // The feed's base URL; kFeedPath is appended.
  std::string base_url;
  // The minisign public key: the two-line key file, its Base64, or the key
  // line alone. Empty: updates are disabled.
  std::string public_key;
  // The program file to replace; empty means the running program.
  std::filesystem::path target;
  std::string current_version = kVersion;
  std::string platform = current_platform();
};

// The build's settings, each replaced by its environment variable
// (kUpdateUrlVariable, kUpdateKeyVariable) when that is set and not empty.
UpdaterConfig updater_config(std::string build_url, std::string build_key,
                             const std::function<std::optional<std::string>(const char*)>& getenv);

// The file of the running program (/proc/self/exe resolved). Errors: "cannot
// locate the program file: ..." when it cannot be read or was deleted.
[[nodiscard]] Result<std::filesystem::path> running_program_path();

// Compares two semantic versions (an optional leading "v" is allowed; build
// metadata after "+" is ignored): negative, zero or positive as `a` is
// older, the same or newer. Errors: "invalid version: <text>".
[[nodiscard]] Result<int> compare_versions(std::string_view a, std::string_view b);

// The file-system calls that install a release, replaceable so tests can
// make any of them fail.
struct InstallOps {
  std::function<int(const char* from, const char* to)> rename;
  std::function<int(int fd)> fsync;
  static InstallOps system();
};

// Replaces `target` with `contents` atomically: a temporary file in the same
// folder, written, given the target's permission bits, synced, then renamed
// over it. On error the temporary file is removed and `target` is untouched;
// the error names the step and the system error. Syncing the folder after
// the rename is best effort: the new file is in place by then.
[[nodiscard]] Status replace_file(const std::filesystem::path& target, std::string_view contents,
                                  const InstallOps& ops = InstallOps::system());

class Updater {
 public:
  explicit Updater(UpdaterConfig config, InstallOps ops = InstallOps::system())
      : config_(std::move(config)), ops_(std::move(ops)) {}

  // null when the feed's release is not newer than the running version, else
  // {"version", "notes", "date"}. Errors: "updates are not configured in
  // this build" without a key; "update check failed: ..." when the feed
  // cannot be fetched or read, or has no build for this platform.
  [[nodiscard]] Result<Json> check() const;

  // Fetches the feed again and installs its release as described above.
  // Errors: as check(), plus "no newer release to install", "update
  // download failed: ...", "update refused: ..." (a signature that is
  // malformed, from another key, or does not match the file) and "update
  // install failed: ..." (the file could not be replaced).
  [[nodiscard]] Status install() const;

 private:
  UpdaterConfig config_;
  InstallOps ops_;
};

}  // namespace tarnwick::host
