// Files received from peers, written as their chunks arrive instead of
// being held in memory: each transfer fills a hidden part file in the
// receiving folder (".tarnwick-<id>.part"), which is checked for its size,
// flushed and moved to a free name once complete. A received file never
// replaces one the user already has: "photo.jpg" becomes "photo (1).jpg",
// "photo (2).jpg" and so on.
//
// Also the fast read path of the sender: several chunks of a picked file in
// one call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "files/env.h"
#include "util/json.h"
#include "util/result.h"

namespace tarnwick::files {

// A part id is this many lower-case hex digits, chosen by the page.
inline constexpr std::size_t kPartIdLength = 32;
// One read_file_chunks call returns at most this many bytes in all.
inline constexpr std::uint64_t kMaxBatchBytes = 4U << 20U;
// Names tried before giving up on finding a free one.
inline constexpr int kMaxNameAttempts = 10000;

// The hidden file in `base` that holds part `id`. Error: "invalid part id"
// unless `id` is kPartIdLength hex digits.
Result<std::filesystem::path> part_path(const std::filesystem::path& base, std::string_view id);

// "name" for n = 0, else the stem, " (n)" and the extension: "a.txt" ->
// "a (1).txt", "notes" -> "notes (1)", ".profile" -> ".profile (1)".
std::string numbered_name(const std::string& name, int n);

// True for a name a received file may take: one path component, not "."
// or "..", without "/" or NUL, at most 255 bytes.
bool is_plain_file_name(std::string_view name);

// Writes `chunks` one after another from byte `offset` of the part, creating
// it (and `base`) when missing. The part is opened without following a link.
// Errors: "invalid part id", "failed to create dirs: ", "failed to open
// part: ", "failed to write: ".
Status write_part(const std::filesystem::path& base, std::string_view id, std::uint64_t offset,
                  std::span<const std::vector<std::uint8_t>> chunks);

// Completes part `id`: it must hold exactly `size` bytes; it is flushed and
// moved, without replacing anything, to the first free name among `name`,
// "name (1)", ... in `base`; the folder is flushed. Returns the new path. On
// failure the part is removed unless the error is "invalid part id".
// Errors: "invalid part id", "invalid file name", "failed to open part: ",
// "received file has <n> bytes, expected <size>", "failed to sync file: ",
// "no free file name for ", "failed to rename temp file: ", "failed to sync
// folder: " (the file is then in place).
Result<std::filesystem::path> finish_part(Env& env, const std::filesystem::path& base, std::string_view id,
                                          const std::string& name, std::uint64_t size);

// Removes the part files in `base` last written more than `age` ago: what a
// program that stopped mid-transfer left. A transfer that is still running
// writes far more often (it fails after a minute without data). Returns how
// many were removed; errors are skipped.
int remove_stale_parts(const std::filesystem::path& base, std::filesystem::file_time_type::duration age);

// Removes part `id` if it exists. Error: "invalid part id", "failed to remove
// part: ".
Status discard_part(Env& env, const std::filesystem::path& base, std::string_view id);

// The received images the UI server may show to the page, each under an
// unguessable token. Only files a transfer saved are ever listed, and a file
// is served only while it is still the same file (device and inode).
// Thread-safe.
class ReceivedFiles {
 public:
  struct Entry {
    std::filesystem::path path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
  };
  // Lists `path` (already saved) and returns its token (64 hex digits), or
  // nullopt when the file cannot be examined.
  std::optional<std::string> add(const std::filesystem::path& path);
  std::optional<Entry> find(std::string_view token) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// Image extensions a preview is offered for (case-insensitive); the MIME
// type to serve it with, or empty.
std::string_view image_mime_type(const std::filesystem::path& path);

}  // namespace tarnwick::files
