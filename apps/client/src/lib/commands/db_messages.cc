// Messages and their tombstones (`deleted_messages`). A deletion first
// records the ids it is about to delete, so that copies arriving later by
// history sync or replication can be recognised and dropped.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/commands/db.h"
#include "lib/commands/db_support.h"

namespace tarnwick::db::commands {
namespace {

using support::execute;
using support::fail;
using support::null_on;
using support::query_list;
using support::RowReader;
using support::with_store;
using support::write_query;

constexpr std::int64_t kTombstoneMaxAgeSeconds = 30LL * 24 * 60 * 60;

// Whether `id` is a message id as the UI layer makes them: a canonical ULID,
// 26 characters of Crockford's base 32 in upper case, the first at most 7
// (the 48-bit time). The ids sort by time as text, here as in the page.
bool is_message_id(std::string_view id) {
  constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  if (id.size() != 26 || id[0] < '0' || id[0] > '7') return false;
  return id.find_first_not_of(kAlphabet) == std::string_view::npos;
}

#define TW_MESSAGE_COLUMNS                                                                                           \
  "id, sender_peer_id, sender_name, recipient_peer_id, body, timestamp, encrypted, message_type, reply_to, edited, " \
  "edited_at, delivered"
#define TW_PAIR "((sender_peer_id = ?1 AND recipient_peer_id = ?2) OR (sender_peer_id = ?2 AND recipient_peer_id = ?1))"

// One ChatMessageRow, written straight from the row: a long list of them
// (every stored message at start-up) never exists as a Json tree.
void write_message(RowReader& r, std::string& out) {
  const auto text = [&](const char* key, int index) {
    out += key;
    append_json_text(out, r.text_view(index));
  };
  const auto integer = [&](const char* key, std::int64_t value) {
    out += key;
    append_json_integer(out, value);
  };
  const auto flag = [&](const char* key, int index) {
    out += key;
    out += r.flag(index) ? "true" : "false";
  };
  text(R"({"id":)", 0);
  text(R"(,"senderPeerId":)", 1);
  text(R"(,"senderName":)", 2);
  text(R"(,"recipientPeerId":)", 3);
  text(R"(,"body":)", 4);
  integer(R"(,"timestamp":)", r.int64(5));
  flag(R"(,"encrypted":)", 6);
  text(R"(,"messageType":)", 7);
  text(R"(,"replyTo":)", 8);
  flag(R"(,"edited":)", 9);
  integer(R"(,"editedAt":)", r.int64(10));
  integer(R"(,"deliveryStatus":)", r.int32(11));
  out += '}';
}

// `db_get_all_messages` and `db_get_messages_since` take an optional `form`:
// "records" (the default) answers the list of ChatMessageRow; "compact"
// answers the same rows in a compact form, for the page's loads of every
// stored message:
//   {"columns": ["id", "senderPeerId", "senderName", "recipientPeerId",
//                "body", "timestamp", "encrypted", "messageType", "replyTo",
//                "edited", "editedAt", "deliveryStatus"],
//    "rows": [[one value per column], ...],
//    "strings": [text, ...]}
// where `encrypted` and `edited` are 0 or 1, and `senderPeerId`,
// `senderName`, `recipientPeerId` and `messageType` are indices into
// `strings` (each distinct text once, in order of first use): the peer ids
// of a conversation would otherwise repeat in every row.
constexpr std::string_view kCompactColumns =
    R"(["id","senderPeerId","senderName","recipientPeerId","body","timestamp","encrypted","messageType",)"
    R"("replyTo","edited","editedAt","deliveryStatus"])";

class CompactWriter {
 public:
  void write_row(RowReader& r, std::string& out) {
    const auto text = [&](int index) { append_json_text(out, r.text_view(index)); };
    const auto coded = [&](int slot, int index) { append_json_integer(out, code(slot, r.text_view(index))); };
    out += '[';
    text(0);
    out += ',';
    coded(0, 1);
    out += ',';
    coded(1, 2);
    out += ',';
    coded(2, 3);
    out += ',';
    text(4);
    out += ',';
    append_json_integer(out, r.int64(5));
    out += r.flag(6) ? ",1," : ",0,";
    coded(3, 7);
    out += ',';
    text(8);
    out += r.flag(9) ? ",1," : ",0,";
    append_json_integer(out, r.int64(10));
    out += ',';
    append_json_integer(out, r.int32(11));
    out += ']';
  }

  // The list of texts the rows refer to, in index order.
  void write_strings(std::string& out) const {
    out += '[';
    for (std::size_t i = 0; i < texts_.size(); ++i) {
      if (i > 0) out += ',';
      append_json_text(out, *texts_[i]);
    }
    out += ']';
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // The last text seen in one coded column: neighbouring rows of one
  // conversation repeat it, and comparing is cheaper than hashing.
  struct Recent {
    std::string text;
    std::int64_t index = -1;
  };

  std::int64_t code(int slot, std::string_view text) {
    Recent& recent = recent_[slot];
    if (recent.index >= 0 && recent.text == text) return recent.index;
    auto it = index_.find(text);
    if (it == index_.end()) {
      it = index_.emplace(std::string(text), static_cast<std::int64_t>(texts_.size())).first;
      texts_.push_back(&it->first);
    }
    recent.text.assign(text);
    recent.index = it->second;
    return it->second;
  }

  std::unordered_map<std::string, std::int64_t, Hash, std::equal_to<>> index_;
  // Keys of `index_` (stable: node-based map) in order of first use.
  std::vector<const std::string*> texts_;
  Recent recent_[4];
};

// Whether the caller asked for the compact form; an unknown form is an
// error naming the key.
Result<bool> compact_form(const Args& args) {
  const std::optional<std::string> form = args.opt_text("form");
  if (!form || *form == "records") return false;
  if (*form == "compact") return true;
  return err(ErrorCode::kInvalidArgument, "command " + std::string(args.command()) +
                                              R"(: invalid value for key form: expected "records" or "compact")");
}

// Runs a message query and writes its rows in the form the caller asked for.
// The rows go to the context's reply stream as they pile up (`send_ahead`,
// always before a row, so only rows that were read whole go out).
template <typename... P>
Status write_messages(bool compact, Context& ctx, Connection& conn, std::string& out, std::string_view sql,
                      const P&... params) {
  if (!compact) {
    const auto record = [&ctx](RowReader& r, std::string& text) {
      bridge::send_ahead(ctx, text);
      write_message(r, text);
    };
    return support::write_query(conn, out, sql, record, params...);
  }
  CompactWriter writer;
  out += R"({"columns":)";
  out += kCompactColumns;
  out += R"(,"rows":)";
  const auto row = [&writer, &ctx](RowReader& r, std::string& text) {
    bridge::send_ahead(ctx, text);
    writer.write_row(r, text);
  };
  if (auto done = support::write_query(conn, out, sql, row, params...); !done) return done;
  out += R"(,"strings":)";
  writer.write_strings(out);
  out += '}';
  return ok_status();
}

Json read_id(RowReader& r) { return r.text(0); }

}  // namespace

namespace {

// A new message's fields, checked before any statement runs.
struct NewMessage {
  std::string id;
  std::string sender;
  std::string sender_name;
  std::string recipient;
  std::string body;
  std::int64_t timestamp = 0;
  bool encrypted = false;
  std::string message_type;
  std::string reply_to;
};

Result<NewMessage> read_new_message(const Args& args, std::string_view key, const Json& record,
                                    std::string where = {}) {
  const support::RecordFields payload(args, key, record, std::move(where));
  NewMessage m;
  TW_TRY_ASSIGN(m.id, payload.text("id"));
  TW_TRY_ASSIGN(m.sender, payload.text("senderPeerId"));
  TW_TRY_ASSIGN(m.sender_name, payload.text("senderName"));
  TW_TRY_ASSIGN(m.recipient, payload.text("recipientPeerId"));
  TW_TRY_ASSIGN(m.body, payload.text("body"));
  TW_TRY_ASSIGN(m.timestamp, payload.integer("timestamp"));
  TW_TRY_ASSIGN(const std::optional<bool> encrypted, payload.opt_boolean("encrypted"));
  TW_TRY_ASSIGN(const std::optional<std::string> message_type, payload.opt_text("messageType"));
  TW_TRY_ASSIGN(const std::optional<std::string> reply_to, payload.opt_text("replyTo"));
  m.encrypted = encrypted.value_or(false);
  m.message_type = message_type.value_or("text");
  m.reply_to = reply_to.value_or("");
  return m;
}

constexpr std::string_view kInsertMessage =
    "INSERT OR IGNORE INTO messages (id, sender_peer_id, sender_name, recipient_peer_id, body,"
    " timestamp, encrypted, message_type, reply_to) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

}  // namespace

Result<Json> db_add_message(const Args& args, Context& ctx) {
  TW_TRY_ASSIGN(const NewMessage m, read_new_message(args, "message", args.record("message")));
  return with_store(ctx, [&](Connection& conn) -> Result<Json> {
    auto inserted = execute(conn, "insert failed: ", kInsertMessage, m.id, m.sender, m.sender_name, m.recipient, m.body,
                            m.timestamp, m.encrypted, m.message_type, m.reply_to);
    if (!inserted) return std::move(inserted).take_error();
    return Json(*inserted > 0);
  });
}

Result<Json> db_add_messages(const Args& args, Context& ctx) {
  const Json& records = args.record_list("messages");
  std::vector<NewMessage> messages;
  messages.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    TW_TRY_ASSIGN(NewMessage m, read_new_message(args, "messages", records[i], "item " + std::to_string(i) + ": "));
    messages.push_back(std::move(m));
  }
  return with_store(ctx, [&](Connection& conn) -> Result<Json> {
    auto insert = conn.prepare(kInsertMessage);
    if (!insert) return fail("insert failed: ", insert);
    // All or nothing, and one journal commit for the whole list instead of
    // one per message (a history-sync answer brings thousands).
    if (auto begun = execute(conn, "insert failed: ", "BEGIN"); !begun) return std::move(begun).take_error();
    std::int64_t added = 0;
    for (const NewMessage& m : messages) {
      insert->reset();
      support::bind_all(*insert, m.id, m.sender, m.sender_name, m.recipient, m.body, m.timestamp, m.encrypted,
                        m.message_type, m.reply_to);
      if (auto done = insert->run(); !done) {
        insert->reset();
        (void)execute(conn, "insert failed: ", "ROLLBACK");
        return fail("insert failed: ", done);
      }
      added += sqlite3_changes64(conn.get());
    }
    insert->reset();
    if (auto committed = execute(conn, "insert failed: ", "COMMIT"); !committed) {
      (void)execute(conn, "insert failed: ", "ROLLBACK");
      return std::move(committed).take_error();
    }
    return Json(added);
  });
}

Status db_get_all_messages(const Args& args, Context& ctx, std::string& out) {
  TW_TRY_ASSIGN(const bool compact, compact_form(args));
  return with_store<Status>(ctx, [&](Connection& conn) {
    return write_messages(compact, ctx, conn, out, "SELECT " TW_MESSAGE_COLUMNS " FROM messages ORDER BY id ASC");
  });
}

Status db_get_messages_since(const Args& args, Context& ctx, std::string& out) {
  const std::string last_id = args.text("lastId");
  TW_TRY_ASSIGN(const bool compact, compact_form(args));
  return with_store<Status>(ctx, [&](Connection& conn) {
    return write_messages(compact, ctx, conn, out,
                          "SELECT " TW_MESSAGE_COLUMNS " FROM messages WHERE id > ?1 ORDER BY id ASC", last_id);
  });
}

Result<Json> db_edit_message(const Args& args, Context& ctx) {
  const std::string id = args.text("id");
  const std::string body = args.text("newBody");
  const bool encrypted = args.boolean("encrypted");
  const std::int64_t edited_at = args.integer("editedAt");
  return support::change(ctx, "edit message failed: ",
                         "UPDATE messages SET body = ?2, encrypted = ?3, edited = 1, edited_at = ?4 WHERE id = ?1", id,
                         body, encrypted, edited_at);
}

Result<Json> db_delete_single_message(const Args& args, Context& ctx) {
  const std::string id = args.text("id");
  return with_store(ctx, [&](Connection& conn) -> Result<Json> {
    auto tombstoned = execute(
        conn, "blocklist insert failed: ", "INSERT OR IGNORE INTO deleted_messages (id, deleted_at) VALUES (?1, ?2)",
        id, support::now_seconds(ctx));
    if (!tombstoned) return std::move(tombstoned).take_error();
    return null_on(execute(conn, "delete message failed: ", "DELETE FROM messages WHERE id = ?1", id));
  });
}

Result<Json> db_delete_messages_for_peer(const Args& args, Context& ctx) {
  const std::string a = args.text("peerId1");
  const std::string b = args.text("peerId2");
  return with_store(ctx, [&](Connection& conn) -> Result<Json> {
    auto tombstoned = execute(conn, "blocklist insert failed: ",
                              "INSERT OR IGNORE INTO deleted_messages (id, deleted_at)"
                              " SELECT id, ?3 FROM messages WHERE " TW_PAIR,
                              a, b, support::now_seconds(ctx));
    if (!tombstoned) return std::move(tombstoned).take_error();
    return null_on(execute(conn, "delete peer messages failed: ", "DELETE FROM messages WHERE " TW_PAIR, a, b));
  });
}

Result<Json> db_clear_messages(const Args&, Context& ctx) {
  return with_store(ctx, [&](Connection& conn) -> Result<Json> {
    auto tombstoned = execute(conn, "blocklist insert failed: ",
                              "INSERT OR IGNORE INTO deleted_messages (id, deleted_at) SELECT id, ?1 FROM messages",
                              support::now_seconds(ctx));
    if (!tombstoned) return std::move(tombstoned).take_error();
    return null_on(execute(conn, "clear messages failed: ", "DELETE FROM messages"));
  });
}

Result<Json> db_mark_delivered(const Args& args, Context& ctx) {
  const std::string id = args.text("id");
  const std::int64_t status = args.integer("status");
  return support::change(
      ctx, "mark delivered failed: ", "UPDATE messages SET delivered = MAX(delivered, ?2) WHERE id = ?1", id, status);
}

Result<Json> db_mark_delivered_batch(const Args& args, Context& ctx) {
  const std::vector<std::string> ids = args.text_list("ids");
  const std::int64_t status = args.integer("status");
  const auto invalid = [&](const std::string& what) {
    return err(ErrorCode::kInvalidArgument,
               "command " + std::string(args.command()) + ": invalid value for key ids: " + what);
  };
  if (ids.size() > kMaxMarkBatchIds) {
    return invalid(std::to_string(ids.size()) + " ids, at most " + std::to_string(kMaxMarkBatchIds));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!is_message_id(ids[i])) return invalid("item " + std::to_string(i) + ": not a message id");
  }
  if (ids.empty()) return Json(0);
  return with_store(ctx, [&](Connection& conn) -> Result<Json> {
    // Only rows whose mark rises count (and are written at all).
    auto stmt = conn.prepare("UPDATE messages SET delivered = ?2 WHERE id = ?1 AND delivered < ?2");
    if (!stmt) return fail(support::kPrepareFailed, stmt);
    std::int64_t changed = 0;
    for (const std::string& id : ids) {
      stmt->reset();
      support::bind_all(*stmt, id, status);
      if (auto done = stmt->run(); !done) return fail("mark delivered batch failed: ", done);
      changed += sqlite3_changes64(conn.get());
    }
    return Json(changed);
  });
}

Result<Json> db_get_deleted_message_ids(const Args&, Context& ctx) {
  return with_store(ctx,
                    [&](Connection& conn) { return query_list(conn, "SELECT id FROM deleted_messages", read_id); });
}

Result<Json> db_clear_deleted_messages(const Args&, Context& ctx) {
  return support::change(ctx, "clear deleted_messages failed: ", "DELETE FROM deleted_messages");
}

Result<Json> db_prune_deleted_ids(const Args& args, Context& ctx) {
  const std::int64_t max_keep = args.integer("maxKeep");
  return with_store(ctx, [&](Connection& conn) -> Result<Json> {
    const std::int64_t cutoff = support::now_seconds(ctx) - kTombstoneMaxAgeSeconds;
    auto aged = execute(conn, "prune old deleted IDs failed: ",
                        "DELETE FROM deleted_messages WHERE deleted_at > 0 AND deleted_at < ?1", cutoff);
    if (!aged) return std::move(aged).take_error();

    auto count = conn.prepare("SELECT COUNT(*) FROM deleted_messages");
    if (!count) return fail("count deleted IDs failed: ", count);
    auto row = count->step();
    if (!row) return fail("count deleted IDs failed: ", row);
    const std::int64_t remaining = count->column_int64(0);

    // A negative limit keeps nothing; clamping first keeps the subtraction
    // from overflowing.
    const std::int64_t keep = max_keep < 0 ? 0 : max_keep;
    std::int64_t excess_removed = 0;
    if (remaining > keep) {
      auto excess = execute(conn, "prune excess deleted IDs failed: ",
                            "DELETE FROM deleted_messages WHERE rowid IN"
                            " (SELECT rowid FROM deleted_messages ORDER BY deleted_at ASC LIMIT ?1)",
                            remaining - keep);
      if (!excess) return std::move(excess).take_error();
      excess_removed = *excess;
    }
    return Json(*aged + excess_removed);
  });
}

}  // namespace tarnwick::db::commands
