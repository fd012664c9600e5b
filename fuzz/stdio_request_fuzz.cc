// One request line of the bridge, as `tarnwick --stdio` reads it, answered
// by the program's own answer_line_text against a store in a temporary folder
// with an unlocked test identity.
//
// Commands outside kRunnable stop after argument binding: they derive keys
// (a tenth of a second each), replace or delete the identity files, or reach
// the file system outside the data folder. Every reply must be what the
// bridge promises: an object with the caller's id and exactly one of
// "result" and "error" (an error with its kind beside it, "code"), in a text
// that parses back.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "lib/requests.h"
#include "lib/startup.h"

namespace {

namespace fs = std::filesystem;
using tarnwick::Json;

constexpr std::array<std::string_view, 47> kRunnable = {
    "has_identity",
    "has_stored_username",
    "needs_migration",
    "is_unlocked",
    "get_identity_info",
    "get_x25519_public_key",
    "encrypt_for_peer",
    "decrypt_from_peer",
    "sign_key_exchange",
    "verify_key_exchange",
    "sign_link_proof",
    "verify_link_proof",
    "encrypt_group_message",
    "decrypt_group_message",
    "encrypt_at_rest",
    "decrypt_at_rest",
    "generate_group_key",
    "db_add_message",
    "db_get_messages_since",
    "db_edit_message",
    "db_delete_single_message",
    "db_delete_messages_for_peer",
    "db_mark_delivered",
    "db_mark_delivered_batch",
    "db_get_deleted_message_ids",
    "db_prune_deleted_ids",
    "db_add_contact",
    "db_get_contacts",
    "db_remove_contact",
    "db_update_contact_status",
    "db_create_group",
    "db_delete_group",
    "db_remove_group_member",
    "db_save_group_key",
    "db_save_known_key",
    "db_get_known_key",
    "db_update_known_key_display_name",
    "db_add_reaction",
    "db_remove_reaction",
    "db_save_cr_sync_state",
    "db_get_site_id",
    "db_get_changes_since",
    "db_apply_changes",
    "sign_relay_challenge",
};

bool runnable(std::string_view name) {
  for (const auto candidate : kRunnable) {
    if (candidate == name) return true;
  }
  return false;
}

struct Fixture {
  fs::path dir;
  tarnwick::App app;
  std::unique_ptr<tarnwick::db::Database> store;
  tarnwick::identity::IdentityState identity;
  std::unique_ptr<tarnwick::bridge::Context> ctx;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "stdio-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    app.getenv = [path = dir.string()](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == tarnwick::kDataDirVariable) return path;
      return std::nullopt;
    };
    app.build_extensions_dir = TARNWICK_FUZZ_EXTENSIONS_DIR;
    std::ostringstream diag;
    auto opened = tarnwick::set_up_store(app, diag);
    if (!opened) {
      std::cerr << "store set-up failed: " << opened.error() << '\n';
      std::abort();
    }
    store = std::move(opened).value();
    // Durability is not under test; a sync per write would slow every run.
    if (auto conn = store->lock(); !conn || !(*conn)->exec("PRAGMA synchronous = OFF;")) std::abort();
    ctx = std::make_unique<tarnwick::bridge::Context>(tarnwick::bridge::Context{app, store.get(), identity});
    const auto setup = tarnwick::bridge::answer_line(
        R"({"id":0,"command":"setup_identity","args":{"username":"fuzz","password":"fuzz-password","displayName":"Fuzz"}})",
        *ctx);
    if (!setup.contains("result")) {
      std::cerr << "identity set-up failed: " << setup.dump() << '\n';
      std::abort();
    }
  }
  ~Fixture() {
    tarnwick::finalize_on_exit(store.get(), std::cerr);
    store.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// One of the kinds the bridge names (util/result.h).
bool known_code(const Json& code) {
  if (!code.is_string()) return false;
  for (int c = 0; c <= static_cast<int>(tarnwick::ErrorCode::kInternal); ++c)
    if (code == tarnwick::code_name(static_cast<tarnwick::ErrorCode>(c))) return true;
  return false;
}

// {id, result}, or {id, error, code}: the text and its kind.
void check_reply(const Json& reply, const Json& id) {
  if (!reply.is_object() || !reply.contains("id") || reply.at("id") != id) std::abort();
  if (reply.contains("result") == reply.contains("error")) std::abort();
  if (reply.contains("result") && reply.size() != 2) std::abort();
  if (reply.contains("error") &&
      (reply.size() != 3 || !reply.at("error").is_string() || !reply.contains("code") || !known_code(reply.at("code"))))
    std::abort();
  (void)reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  // What serve_lines hands on: one line, without its end.
  std::string line(reinterpret_cast<const char*>(data), size);
  if (const auto end = line.find('\n'); end != std::string::npos) line.resize(end);
  if (!line.empty() && line.back() == '\r') line.pop_back();

  const Json request = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  const Json id = request.is_object() && request.contains("id") ? request.at("id") : Json(nullptr);
  const auto command = request.is_object() ? request.find("command") : request.end();
  const tarnwick::bridge::CommandSpec* entry = nullptr;
  if (request.is_object() && command != request.end() && command->is_string()) {
    entry = tarnwick::bridge::find_command(command->get_ref<const std::string&>());
  }
  if (entry == nullptr || runnable(entry->name)) {
    // The reply text the transports send must parse back to a reply.
    const Json reply = Json::parse(tarnwick::bridge::answer_line_text(line, *f.ctx), nullptr, false);
    if (reply.is_discarded()) std::abort();
    check_reply(reply, id);
    return 0;
  }
  const auto args = request.find("args");
  if (args == request.end() || args->is_null()) {
    (void)tarnwick::bridge::bind(*entry, Json::object());
  } else if (args->is_object()) {
    (void)tarnwick::bridge::bind(*entry, *args);
  }
  return 0;
}
