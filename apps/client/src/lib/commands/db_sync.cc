#include "lib/commands/db_sync.h"

#include "lib/commands/db_support.h"
#include "util/hex.h"

namespace tarnwick::db::sync {
namespace {

using support::fail;
using support::with_store;

void bind_value(Statement& stmt, int index, const Value& value) {
  struct Binder {
    Statement& stmt;
    int index;
    void operator()(const Null&) const { stmt.bind_null(index); }
    void operator()(std::int64_t v) const { stmt.bind_int64(index, v); }
    void operator()(double v) const { stmt.bind_double(index, v); }
    void operator()(const Text& v) const { support::bind_one(stmt, index, std::string_view(v.bytes)); }
    void operator()(const Blob& v) const { stmt.bind_blob(index, v); }
  };
  std::visit(Binder{stmt, index}, value);
}

Value column_value(const Statement& stmt, int index) {
  switch (stmt.column_type(index)) {
    case SQLITE_INTEGER:
      return stmt.column_int64(index);
    case SQLITE_FLOAT:
      return stmt.column_double(index);
    case SQLITE_TEXT:
      return Text{stmt.column_text(index)};
    case SQLITE_BLOB:
      return stmt.column_blob(index);
    default:
      return Null{};
  }
}

// Whether a blob is a well-formed packed key as the extension writes them: a
// column count, then per column a type byte (SQLite's type code in the low
// three bits, the byte length of the integer that follows in the upper five),
// that integer (the value, or the length of a text or blob), and for a text
// or blob its bytes; nothing after the last column. The extension reads a key
// without such checks and aborts the program on one that runs past its end.
bool is_packed_key(const Blob& key) {
  if (key.empty() || key[0] == 0) return false;
  std::size_t at = 1;
  const auto read_int = [&](unsigned length, std::uint64_t& value) {
    if (length > 8 || key.size() - at < length) return false;
    value = 0;
    for (unsigned i = 0; i < length; ++i) value = (value << 8) | key[at++];
    return true;
  };
  for (unsigned column = 0; column < key[0]; ++column) {
    if (at >= key.size()) return false;
    const unsigned type = key[at] & 0x07U;
    const unsigned length = key[at] >> 3U;
    ++at;
    std::uint64_t value = 0;
    switch (type) {
      case 1:  // integer
        if (!read_int(length, value)) return false;
        break;
      case 2:  // real: eight bytes
        if (key.size() - at < 8) return false;
        at += 8;
        break;
      case 3:  // text
      case 4:  // blob
        if (!read_int(length, value) || key.size() - at < value) return false;
        at += static_cast<std::size_t>(value);
        break;
      case 5:  // null
        break;
      default:
        return false;
    }
  }
  return at == key.size();
}

// One change, checked and decoded, ready to bind.
struct Change {
  std::string table;
  Value pk;
  std::string cid;
  Value val;
  std::int64_t col_version = 0;
  std::int64_t db_version = 0;
  std::string site_id;
  std::int64_t cl = 0;
  std::int64_t seq = 0;
};

Result<Change> read_change(const bridge::Args& args, const Json& record, std::size_t index) {
  const support::RecordFields fields(args, "changes", record, "item " + std::to_string(index) + ": ");
  Change change;
  TW_TRY_ASSIGN(change.table, fields.text("table"));
  TW_TRY_ASSIGN(const std::string pk, fields.text("pk"));
  auto pk_value = decode_value(pk);
  if (!pk_value) return fields.invalid("pk", pk_value.error());
  change.pk = std::move(pk_value).value();
  // The extension reads any key as a packed one, whatever its type: a text or
  // number that does not unpack would be read past its end like a bad blob.
  if (const auto* key = std::get_if<Blob>(&change.pk); !key || !is_packed_key(*key)) {
    return fields.invalid("pk", "not a packed key");
  }
  TW_TRY_ASSIGN(change.cid, fields.text("cid"));
  TW_TRY_ASSIGN(const std::optional<std::string> val, fields.opt_text("val"));
  if (val) {
    auto decoded = decode_value(*val);
    if (!decoded) return fields.invalid("val", decoded.error());
    change.val = std::move(decoded).value();
  }
  TW_TRY_ASSIGN(change.col_version, fields.integer("colVersion"));
  TW_TRY_ASSIGN(change.db_version, fields.integer("dbVersion"));
  TW_TRY_ASSIGN(change.site_id, fields.text("siteId"));
  // unhex() would turn text that is not hex into NULL, which the extension
  // takes for this store's own site: a peer's change would then pass for a
  // local one and be sent on as such.
  if (auto bytes = from_hex(change.site_id); !bytes || bytes->empty()) {
    return fields.invalid("siteId", bytes ? "empty" : bytes.error());
  }
  TW_TRY_ASSIGN(change.cl, fields.integer("cl"));
  TW_TRY_ASSIGN(change.seq, fields.integer("seq"));
  return change;
}

}  // namespace

Result<Json> db_get_site_id(const bridge::Args&, bridge::Context& ctx) {
  return with_store(ctx, [&](Connection& conn) -> Result<Json> {
    auto stmt = conn.prepare("SELECT hex(crsql_site_id())");
    if (!stmt) return fail("failed to prepare site_id query: ", stmt);
    auto row = stmt->step();
    if (!row) return fail("failed to get site_id: ", row);
    if (!*row) return fail("failed to get site_id: ", "no row");
    return Json(stmt->column_text(0));
  });
}

Result<Json> db_get_changes_since(const bridge::Args& args, bridge::Context& ctx) {
  const std::string peer_site = args.text("peerSiteId");
  const std::int64_t since = args.integer("sinceVersion");
  const std::optional<std::int64_t> since_seq = args.opt_integer("sinceSeq");
  const std::optional<std::int64_t> limit = args.opt_integer("limit");
  if (limit && *limit < 1) return fail("failed to query changes: ", "limit must be at least 1");
  return with_store(ctx, [&](Connection& conn) -> Result<Json> {
    // `db_version >= ?` is a bound the extension's change feed can seek on;
    // the feed hands rows over in (db_version, seq) order, so a page stops
    // early instead of reading the whole feed.
    const std::string sql =
        "SELECT \"table\", quote(pk), cid, val, col_version, db_version, hex(site_id), cl, seq FROM crsql_changes" +
        std::string(since_seq ? " WHERE db_version >= ?1 AND (db_version > ?1 OR seq > ?3) AND site_id != unhex(?2)"
                              : " WHERE db_version > ?1 AND site_id != unhex(?2)") +
        " ORDER BY db_version ASC, seq ASC";
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail("failed to prepare changes query: ", stmt);
    if (since_seq) {
      support::bind_all(*stmt, since, std::string_view(peer_site), *since_seq);
    } else {
      support::bind_all(*stmt, since, std::string_view(peer_site));
    }
    Json list = Json::array();
    std::int64_t last_version = 0;
    std::int64_t last_seq = 0;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail("failed to query changes: ", row);
      if (!*row) return list;
      support::RowReader r(*stmt);
      const std::int64_t version = r.int64(5);
      const std::int64_t seq = r.int64(8);
      // A full page ends at the end of a (version, seq) pair: merged changes
      // keep the seq they had on their own store, so several changes of one
      // version can share a seq, and a cursor taken from the last change of
      // a page must not pass over any of them.
      if (limit && std::cmp_greater_equal(list.size(), *limit) && (version != last_version || seq != last_seq)) {
        return list;
      }
      Json change = Json::object();
      change["table"] = r.text(0);
      change["pk"] = r.text(1);
      change["cid"] = r.text(2);
      const Value val = column_value(*stmt, 3);
      change["val"] = std::holds_alternative<Null>(val) ? Json(nullptr) : Json(encode_value(val));
      change["colVersion"] = r.int64(4);
      change["dbVersion"] = version;
      change["siteId"] = r.text(6);
      change["cl"] = r.int64(7);
      change["seq"] = seq;
      if (auto s = r.status(); !s) return fail(support::kRowReadFailed, s);
      list.push_back(std::move(change));
      last_version = version;
      last_seq = seq;
    }
  });
}

Result<Json> db_apply_changes(const bridge::Args& args, bridge::Context& ctx) {
  const Json& records = args.record_list("changes");
  std::vector<Change> changes;
  changes.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    TW_TRY_ASSIGN(Change change, read_change(args, records[i], i));
    changes.push_back(std::move(change));
  }

  return with_store(ctx, [&](Connection& conn) -> Result<Json> {
    auto insert = conn.prepare(
        "INSERT INTO crsql_changes (\"table\", pk, cid, val, col_version, db_version, site_id, cl, seq)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, unhex(?7), ?8, ?9)");
    if (!insert) return fail("failed to prepare apply changes: ", insert);
    // One transaction for the whole list: committing each change on its own
    // made a fresh device's catch-up cost one journal commit per change (tens
    // of thousands per conversation). A failing change still leaves the
    // changes before it merged: what was applied is committed, then the error
    // is returned.
    auto begin = support::execute(conn, "failed to apply change: ", "BEGIN");
    if (!begin) return std::move(begin).take_error();
    auto commit = [&]() { return support::execute(conn, "failed to apply change: ", "COMMIT"); };
    for (const Change& change : changes) {
      insert->reset();
      support::bind_one(*insert, 1, std::string_view(change.table));
      bind_value(*insert, 2, change.pk);
      support::bind_one(*insert, 3, std::string_view(change.cid));
      bind_value(*insert, 4, change.val);
      support::bind_one(*insert, 5, change.col_version);
      support::bind_one(*insert, 6, change.db_version);
      support::bind_one(*insert, 7, std::string_view(change.site_id));
      support::bind_one(*insert, 8, change.cl);
      support::bind_one(*insert, 9, change.seq);
      if (auto done = insert->run(); !done) {
        insert->reset();
        (void)commit();
        return fail("failed to apply change: ", done);
      }
    }
    insert->reset();
    if (auto committed = commit(); !committed) return std::move(committed).take_error();

    auto cleanup = support::execute(
        conn, "blocklist cleanup failed: ", "DELETE FROM messages WHERE id IN (SELECT id FROM deleted_messages)");
    if (!cleanup) return std::move(cleanup).take_error();

    auto version = conn.prepare("SELECT COALESCE(MAX(db_version), 0) FROM crsql_changes");
    if (!version) return fail("failed to get db_version: ", version);
    auto row = version->step();
    if (!row) return fail("failed to get db_version: ", row);
    return Json(*row ? version->column_int64(0) : 0);
  });
}

}  // namespace tarnwick::db::sync
