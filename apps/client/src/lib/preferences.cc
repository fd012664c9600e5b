/*
 * Serves the UI's preference commands from one JSON file, read again on every call, so nothing is
 * cached between them. The two changing commands check their arguments first, then hold one lock
 * while they read the object, change it in memory and replace the file. Without that lock, two
 * callers could start from the same object and the later write would undo the earlier one.
 */
#include "lib/preferences.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "files/env.h"
#include "util/utf8.h"

namespace tarnwick::bridge::prefs {
namespace {

// Commands run on one core thread; the lock keeps a read-modify-write whole
// for any other caller (tests, a second channel).
std::mutex& file_lock() {
  static std::mutex lock;
  return lock;
}

std::filesystem::path file_path(const App& app) { return data_dir(app) / kFileName; }

// Only text values survive; anything else in a hand-edited file is dropped.
Json read_all(const App& app) {
  std::ifstream in(file_path(app), std::ios::binary);
  if (!in) return Json::object();
  std::string text;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // The bound is the one write_all applies, so a file it wrote can be read back.
  if (text.size() > kMaxFileBytes) return Json::object();
  // With exceptions off, malformed text gives a discarded value, which is no object and so ends as
  // the empty result below.
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  Json values = Json::object();
  if (!parsed.is_object()) return values;
  for (auto& [key, value] : parsed.items()) {
    if (value.is_string()) values[key] = std::move(value);
  }
  return values;
}

Status write_all(const App& app, const Json& values) {
  if (auto ec = files::make_private_dir(data_dir(app))) return err(ErrorCode::kIo, "preferences: " + ec.message());
  const std::string text = dump_reply(values);
  // Measured on the serialised text, so quotes, escapes and keys count too; refusing here leaves
  // the file on disk untouched.
  if (text.size() > kMaxFileBytes) return err("preferences: full");
  auto written = files::write_file_atomically(*app.env, file_path(app),
                                              {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                                              files::kPrivateFileMode);
  if (!written) return wrap("preferences: ", written);
  return ok_status();
}

Status check_key(const std::string& key) {
  if (key.empty()) return err("preference key: empty");
  if (key.size() > kMaxKeyBytes) return err("preference key: too long");
  if (!is_valid_utf8(key)) return err("preference key: not valid UTF-8");
  if (key == kBridgeSessionKey) return err("preference key: the bridge session is not a preference");
  return ok_status();
}

}  // namespace

Result<Json> prefs_get_all(const Args&, Context& ctx) {
  std::lock_guard guard(file_lock());
  return read_all(ctx.app);
}

Result<Json> prefs_set(const Args& args, Context& ctx) {
  const std::string key = args.text("key");
  std::string value = args.text("value");
  TW_TRY(check_key(key));
  if (value.size() > kMaxValueBytes) return err("preference value: too long");
  if (!is_valid_utf8(value)) return err("preference value: not valid UTF-8");
  std::lock_guard guard(file_lock());
  Json values = read_all(ctx.app);
  // An unchanged value succeeds without touching the disk.
  if (const auto found = values.find(key); found != values.end() && *found == value) return Json(nullptr);
  // Only a new key can be refused here: with 256 stored, replacing one still works.
  if (!values.contains(key) && values.size() >= kMaxKeys) return err("preferences: full");
  values[key] = std::move(value);
  TW_TRY(write_all(ctx.app, values));
  return Json(nullptr);
}

Result<Json> prefs_remove(const Args& args, Context& ctx) {
  const std::string key = args.text("key");
  TW_TRY(check_key(key));
  std::lock_guard guard(file_lock());
  Json values = read_all(ctx.app);
  // Nothing was erased, so there is nothing to write.
  if (values.erase(key) == 0) return Json(nullptr);
  TW_TRY(write_all(ctx.app, values));
  return Json(nullptr);
}

}  // namespace tarnwick::bridge::prefs
