// The file system as the file-transfer manager needs it: list a folder,
// read a picked file in chunks, name the folder where received files go,
// and write a received file there atomically. No lock and no state; errors
// are fixed prefixes followed by the operating system's description.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "files/env.h"
#include "util/json.h"
#include "util/result.h"

namespace tarnwick::files {

// One chunk of `read_chunk` is at most this many bytes unless the caller names another cap.
inline constexpr std::uint64_t kMaxChunkBytes = 262144;

using Getenv = std::function<std::optional<std::string>(const char*)>;

struct FileEntry {
  std::string name;        // UTF-8, invalid sequences replaced by U+FFFD
  std::uint64_t size = 0;  // of the entry itself (a symbolic link's own size)
  bool is_dir = false;     // the entry's own type (a link to a folder is false)
  std::string path;        // the listed folder joined with the name, UTF-8 like `name`
};

// `bytes` as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(const std::string& bytes);

// Full Unicode lower-casing (language-neutral, context-sensitive forms such
// as the final sigma included) of UTF-8 text.
std::string lower_case(const std::string& utf8);

// The entries of `dir` except those whose name begins with ".": folders
// first, then by lower-cased name byte by byte, ties in the system's order.
// Errors: "failed to read directory: ", "failed to read entry: ",
// "failed to read metadata: ".
Result<std::vector<FileEntry>> list_entries(const std::filesystem::path& dir);

// Up to min(`length`, `cap`) bytes from `offset` (fewer only at the end of
// the file; none at or past it). Only a regular file is read, and
// nothing blocks: "failed to open file: not a regular file" for a folder,
// FIFO, socket or device. Errors: "failed to open file: ", "failed to
// seek: ", "failed to read: ".
Result<std::vector<std::uint8_t>> read_chunk(const std::filesystem::path& path, std::uint64_t offset,
                                             std::uint64_t length, std::uint64_t cap = kMaxChunkBytes);

// The user's desktop folder: XDG_DESKTOP_DIR of the XDG user-dirs file
// ($XDG_CONFIG_HOME/user-dirs.dirs, or ~/.config/user-dirs.dirs), "$HOME"
// expanded, else ~/Desktop. Error: "could not determine desktop directory"
// when there is no home folder.
Result<std::filesystem::path> desktop_dir(const Getenv& getenv);

// Writes `data` to `path`, which must lie inside `base` once both are
// resolved (symbolic links, "." and ".."): checked before any folder is
// created and again after the missing parent folders have been. The bytes
// go to a new temporary file beside the target, which is flushed to the
// device and renamed onto the target, so a reader sees the old file or the
// whole new one. On any failure no temporary file is left and an existing
// target is untouched; created parent folders stay. Errors: "path has no
// file name", "path has no parent directory", "failed to canonicalize
// path: ", "failed to canonicalize parent: ", "failed to canonicalize base
// dir: ", "path escapes allowed directory: " and the resolved target,
// "failed to create dirs: ", "failed to create temp file: ", "failed to
// write: ", "failed to sync file: ", "failed to rename temp file: ",
// "failed to sync folder: " (write_file_atomically).
Status save_into(Env& env, const std::filesystem::path& base, const std::filesystem::path& path,
                 std::span<const std::uint8_t> data);

// True when `path` lies strictly inside `base`, compared component by
// component (both already canonical).
bool is_inside(const std::filesystem::path& base, const std::filesystem::path& path);

}  // namespace tarnwick::files
