/*
 * Turns JSON arguments into calls on the files/ functions and their results back into JSON. A
 * handler checks its arguments first and returns the first error it meets, so a refused call stops
 * before the work that would follow. Receiving a file spans several calls: write_file_part stores
 * pieces under a part id, then finish_file_part gives the part its final name or discard_file_part
 * drops it. The handlers keep nothing in memory between those calls; the part id and the receiving
 * folder, worked out anew from the environment, lead back to the same part.
 */
#include "lib/commands/files.h"

#include <algorithm>
#include <span>

#include "files/files.h"
#include "files/incoming.h"
#include "files/support.h"

namespace tarnwick::files {
namespace {

namespace fs = std::filesystem;

// The integer argument `key`, refused when it is negative.
Result<std::uint64_t> non_negative(const bridge::Args& args, std::string_view key) {
  const std::int64_t value = args.integer(key);
  if (value < 0) {
    return err(ErrorCode::kInvalidArgument, "command " + std::string(args.command()) + ": invalid type for key " +
                                                std::string(key) + ": expected unsigned integer");
  }
  return static_cast<std::uint64_t>(value);
}

// The application's environment; a handle built without one has none.
Getenv environment_of(const bridge::Context& ctx) {
  if (ctx.app.getenv) return ctx.app.getenv;
  return [](const char*) -> std::optional<std::string> { return std::nullopt; };
}

Result<fs::path> receiving_folder(const bridge::Context& ctx) { return desktop_dir(environment_of(ctx)); }

}  // namespace

Result<Json> list_directory(const bridge::Args& args, bridge::Context&) {
  auto entries = list_entries(args.text("path"));
  if (!entries) return std::move(entries).take_error();
  Json list = Json::array();
  for (const FileEntry& e : *entries) {
    Json entry = Json::object();
    entry["name"] = e.name;
    entry["size"] = e.size;
    entry["is_dir"] = e.is_dir;
    entry["path"] = e.path;
    list.push_back(std::move(entry));
  }
  return list;
}

Result<Json> read_file_chunks(const bridge::Args& args, bridge::Context&) {
  auto offset = non_negative(args, "offset");
  if (!offset) return std::move(offset).take_error();
  auto chunk_size = non_negative(args, "chunkSize");
  if (!chunk_size) return std::move(chunk_size).take_error();
  auto count = non_negative(args, "count");
  if (!count) return std::move(count).take_error();
  // Zero must be refused before the next line divides by it and before the loop below steps by it.
  if (*chunk_size == 0 || *chunk_size > kMaxChunkBytes) return err("chunkSize must be 1 to 262144");
  // Dividing the limit avoids the product, which could overflow for a huge count and slip under
  // it. With chunkSize 65536 the quotient is 64, so a count of 65 is refused.
  if (*count > kMaxBatchBytes / *chunk_size) return err("more than 4194304 bytes asked for at once");
  Json list = Json::array();
  // One open for the whole batch: read_chunk per piece would open the file
  // again for every one.
  auto bytes = read_chunk(args.text("path"), *offset, *chunk_size * *count, kMaxBatchBytes);
  if (!bytes) return std::move(bytes).take_error();
  const std::span<const std::uint8_t> all(*bytes);
  // Ten bytes with chunkSize 4 give pieces at 0, 4 and 8 of 4, 4 and 2 bytes. An empty read skips
  // the loop and gives an empty list.
  for (std::size_t at = 0; at < all.size(); at += *chunk_size) {
    list.push_back(base64_of(all.subspan(at, std::min<std::size_t>(*chunk_size, all.size() - at))));
  }
  return list;
}

Result<Json> write_file_part(const bridge::Args& args, bridge::Context& ctx) {
  auto offset = non_negative(args, "offset");
  if (!offset) return std::move(offset).take_error();
  // Decoding every chunk before the part is touched means that a bad one in the middle of the list
  // leaves nothing of this call written.
  std::vector<std::vector<std::uint8_t>> chunks;
  for (const std::string& text : args.text_list("chunks")) {
    auto bytes = bytes_of_base64(text);
    if (!bytes) return err("invalid Base64 in chunk");
    chunks.push_back(std::move(*bytes));
  }
  auto base = receiving_folder(ctx);
  if (!base) return std::move(base).take_error();
  if (auto written = write_part(*base, args.text("partId"), *offset, chunks); !written) {
    return std::move(written).take_error();
  }
  return Json(nullptr);
}

Result<Json> finish_file_part(const bridge::Args& args, bridge::Context& ctx) {
  auto size = non_negative(args, "size");
  if (!size) return std::move(size).take_error();
  auto base = receiving_folder(ctx);
  if (!base) return std::move(base).take_error();
  auto saved = finish_part(*ctx.app.env, *base, args.text("partId"), args.text("name"), *size);
  if (!saved) return std::move(saved).take_error();
  Json result = Json::object();
  result["path"] = lossy_utf8(saved->string());
  result["preview"] = nullptr;
  // The file is already saved here, so a context without a registry, a file that is no image or a
  // failed add leaves the preview null and the command still succeeds.
  if (ctx.received != nullptr && !image_mime_type(*saved).empty()) {
    if (auto token = ctx.received->add(*saved)) result["preview"] = "/received/" + *token;
  }
  return result;
}

Result<Json> discard_file_part(const bridge::Args& args, bridge::Context& ctx) {
  auto base = receiving_folder(ctx);
  if (!base) return std::move(base).take_error();
  if (auto removed = discard_part(*ctx.app.env, *base, args.text("partId")); !removed) {
    return std::move(removed).take_error();
  }
  return Json(nullptr);
}

}  // namespace tarnwick::files
