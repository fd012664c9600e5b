// The file commands: listing a folder, reading a picked file in chunks and
// writing a received one in parts, over files/ (which knows nothing of the
// bridge). The environment a command sees comes from the application handle.
#pragma once

#include "lib/commands.h"

namespace tarnwick::files {

// list_directory {path} -> [FileEntry {name, size, is_dir, path}].
Result<Json> list_directory(const bridge::Args& args, bridge::Context& ctx);

// read_file_chunks {path, offset, chunkSize, count} -> list of Base64 texts,
// `count` consecutive chunks of `chunkSize` bytes from `offset` (the last
// may be shorter; none past the end). chunkSize at most 262144 and
// chunkSize x count at most kMaxBatchBytes.
Result<Json> read_file_chunks(const bridge::Args& args, bridge::Context& ctx);
// write_file_part {partId, offset, chunks: [Base64]} -> null.
Result<Json> write_file_part(const bridge::Args& args, bridge::Context& ctx);
// finish_file_part {partId, name, size} -> {"path", "preview"}: preview is
// the server path of the image ("/received/<token>") or null.
Result<Json> finish_file_part(const bridge::Args& args, bridge::Context& ctx);
// discard_file_part {partId} -> null.
Result<Json> discard_file_part(const bridge::Args& args, bridge::Context& ctx);

}  // namespace tarnwick::files
