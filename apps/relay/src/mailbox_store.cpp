/*
 * Keeps mailboxes, the hashes of their deposit tokens and their envelopes in one SQLite database,
 * within the limits of a quota. Opening sets durability, creates or checks the schema, prepares
 * the statements and counts what is stored. From then on a change looks up the mailbox's row
 * number, checks its limits, writes in one transaction and adjusts the in-memory totals only after
 * the commit. Those totals and the prepared statements are shared by the operations with no lock
 * here, so calls on one store must not overlap. SQLite failures travel inside as exceptions, and
 * the operations that return a status turn them into io_error.
 */
#include "mailbox_store.hpp"

#include <sodium.h>
#include <sqlite3.h>

#include <stdexcept>

#include "log.hpp"

namespace relay::mailbox {

namespace {

// Schema versions, kept in PRAGMA user_version. Version 1 is the first.
constexpr int kSchemaVersion = 1;

// Thrown for a failed prepare, bind, step or exec. It derives from std::runtime_error, so the
// catch blocks below take it together with other standard exceptions, such as a failed allocation.
struct sqlite_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// An owner's activity moves its mailbox's idle clock at most once a day: a collect is a
// read, and a write for each would double the store's work for nothing.
constexpr std::int64_t kTouchGranularityMs = 24ll * 3600 * 1000;

using hash_t = std::array<unsigned char, crypto_generichash_BYTES>;
// The tokens table holds this hash, not the token. It takes no key or salt, so the same token
// gives the same hash and can be found again by an equality lookup.
hash_t token_hash(const box_token& token) {
  hash_t h{};
  crypto_generichash(h.data(), h.size(), token.data(), token.size(), nullptr, 0);
  return h;
}

}  // namespace

// Stored times are compared with times from later runs of the relay, so the time point must come
// from a calendar clock, not one that restarts with the machine.
std::int64_t to_ms(time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The switch has no default, so a compiler can warn when a new status lacks a name; the return
// after it answers for a value outside the enum.
const char* status_name(status s) {
  switch (s) {
    case status::ok:
      return "ok";
    case status::unknown_mailbox:
      return "unknown-mailbox";
    case status::exists:
      return "exists";
    case status::bad_token:
      return "bad-token";
    case status::full:
      return "full";
    case status::relay_full:
      return "relay-full";
    case status::too_large:
      return "too-large";
    case status::too_many_tokens:
      return "too-many-tokens";
    case status::io_error:
      return "store-failed";
  }
  return "store-failed";
}

// A prepared statement, reset after every use so that it holds no read transaction open.
class store::stmt {
 public:
  // If the prepare fails the destructor does not run, but SQLite leaves the handle null then, so
  // nothing is left to finalize. PERSISTENT tells SQLite that the statement will be kept and
  // reused for long.
  stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s_, nullptr) != SQLITE_OK)
      throw sqlite_error(std::string("prepare: ") + sqlite3_errmsg(db));
  }
  ~stmt() { sqlite3_finalize(s_); }
  stmt(const stmt&) = delete;
  stmt& operator=(const stmt&) = delete;

  // Parameters count from 1, while the columns read by integer() and blob() count from 0. Each
  // bind returns the statement, so calls can be chained up to run().
  stmt& bind(int i, std::int64_t v) {
    check(sqlite3_bind_int64(s_, i, v));
    return *this;
  }
  stmt& bind(int i, const unsigned char* data, std::size_t n) {
    // Copied: callers bind temporaries (a hash computed in the call).
    check(sqlite3_bind_blob64(s_, i, data, n, SQLITE_TRANSIENT));
    return *this;
  }
  // Takes ids, owner keys and token hashes alike: the length comes from the array's type, so it
  // cannot disagree with the data.
  template <std::size_t N>
  stmt& bind(int i, const std::array<unsigned char, N>& a) {
    return bind(i, a.data(), a.size());
  }
  // True while it yields rows.
  bool step() {
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw sqlite_error(std::string("step: ") + sqlite3_errmsg(db_));
  }
  // Runs a statement that yields no rows.
  void run() {
    step();
    reset();
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(s_, col); }
  std::vector<unsigned char> blob(int col) const {
    // The bytes belong to SQLite and last only until the next step or reset, so they are copied
    // out. An empty blob comes back as a null pointer, hence the test before the range is used.
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s_, col));
    const int n = sqlite3_column_bytes(s_, col);
    return p ? std::vector<unsigned char>(p, p + n) : std::vector<unsigned char>{};
  }
  // Clearing the bindings too means that a parameter forgotten at the next use is NULL, not a
  // value left over from an earlier mailbox.
  void reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  // Resets the statement however the scope is left: `auto r = q.scoped();`.
  class guard {
   public:
    // Must be held in a named variable: a discarded temporary would reset the statement at once.
    // Results have to be read before it goes out of scope; a return expression such as `return
    // q.integer(0);` is evaluated first, so that is in time.
    explicit guard(stmt& s) : s_(s) {}
    guard(const guard&) = delete;
    guard& operator=(const guard&) = delete;
    ~guard() { s_.reset(); }

   private:
    stmt& s_;
  };
  guard scoped() { return guard(*this); }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) throw sqlite_error(std::string("bind: ") + sqlite3_errmsg(db_));
  }
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

namespace {
// Runs one or more statements separated by semicolons, as the schema below needs. SQLite allocates
// the message, so it is copied and then freed before the throw.
void exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : "unknown error";
    sqlite3_free(msg);
    throw sqlite_error(text);
  }
}

// BEGIN IMMEDIATE … COMMIT; rolled back unless committed.
class transaction {
 public:
  // IMMEDIATE takes the write lock at the start, so another writer makes the BEGIN fail rather
  // than a later statement halfway through. SQLite does not nest BEGIN, so nothing called inside a
  // transaction may open another; touch() therefore opens none.
  explicit transaction(sqlite3* db) : db_(db) { exec(db_, "BEGIN IMMEDIATE"); }
  ~transaction() {
    // Calls sqlite3_exec directly, since exec() throws and this may already run while an exception
    // unwinds.
    if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void commit() {
    exec(db_, "COMMIT");
    // Set only once COMMIT has succeeded: if it throws, the destructor still rolls back.
    done_ = true;
  }

 private:
  sqlite3* db_;
  bool done_ = false;
};
}  // namespace

// All the statements that operations reuse, prepared together at open, so a mismatch between SQL
// and schema shows there and not at the first request. Apart from find and insert_mailbox, those
// that name one mailbox use its integer row id, not its public id.
struct store::statements {
  explicit statements(sqlite3* db)
      : find(db, "SELECT id, owner_key FROM mailboxes WHERE mailbox_id = ?1"),
        insert_mailbox(db,
                       "INSERT INTO mailboxes(mailbox_id, owner_key, used_ms, next_seq, envelopes, bytes) "
                       "VALUES (?1, ?2, ?3, 1, 0, 0)"),
        delete_mailbox(db, "DELETE FROM mailboxes WHERE id = ?1"),
        delete_tokens_of(db, "DELETE FROM tokens WHERE mailbox = ?1"),
        delete_envelopes_of(db, "DELETE FROM envelopes WHERE mailbox = ?1"),
        touch(db, "UPDATE mailboxes SET used_ms = ?2 WHERE id = ?1 AND used_ms < ?3"),
        count_tokens(db, "SELECT COUNT(*) FROM tokens WHERE mailbox = ?1"),
        insert_token(db, "INSERT OR IGNORE INTO tokens(mailbox, hash) VALUES (?1, ?2)"),
        delete_token(db, "DELETE FROM tokens WHERE mailbox = ?1 AND hash = ?2"),
        has_token(db, "SELECT 1 FROM tokens WHERE mailbox = ?1 AND hash = ?2"),
        counts(db, "SELECT next_seq, envelopes, bytes FROM mailboxes WHERE id = ?1"),
        insert_envelope(db, "INSERT INTO envelopes(mailbox, seq, at_ms, size, body) VALUES (?1, ?2, ?3, ?4, ?5)"),
        grow(db,
             "UPDATE mailboxes SET next_seq = next_seq + 1, envelopes = envelopes + 1, bytes = bytes + ?2 "
             "WHERE id = ?1"),
        shrink(db, "UPDATE mailboxes SET envelopes = envelopes - ?2, bytes = bytes - ?3 WHERE id = ?1"),
        select_page(db,
                    "SELECT seq, at_ms, body FROM envelopes WHERE mailbox = ?1 AND seq > ?2 AND at_ms > ?3 "
                    "ORDER BY seq LIMIT ?4"),
        size_of(db, "SELECT size FROM envelopes WHERE mailbox = ?1 AND seq = ?2"),
        delete_envelope(db, "DELETE FROM envelopes WHERE mailbox = ?1 AND seq = ?2"),
        expired(db, "SELECT mailbox, seq, size FROM envelopes WHERE at_ms <= ?1 ORDER BY at_ms LIMIT ?2"),
        idle(db, "SELECT id, bytes FROM mailboxes WHERE used_ms <= ?1 ORDER BY used_ms LIMIT ?2") {}
  // Members are initialized in this order, whatever the order of the initializer list above; keep
  // the two alike when adding one.
  stmt find, insert_mailbox, delete_mailbox, delete_tokens_of, delete_envelopes_of, touch, count_tokens, insert_token,
      delete_token, has_token, counts, insert_envelope, grow, shrink, select_page, size_of, delete_envelope, expired,
      idle;
};

// Returns null with the reason in `*error`, if given, when the file cannot be opened, set up or
// migrated. NOMUTEX switches off SQLite's own locking of the connection, which leaves it to the
// caller to let in one thread at a time.
std::unique_ptr<store> store::open(const std::string& path, const quota& q, std::string* error) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    if (error) *error = db ? sqlite3_errmsg(db) : "cannot open the database";
    // SQLite usually hands back a handle even when opening fails, and it has to be closed; closing
    // null does nothing.
    sqlite3_close(db);
    return nullptr;
  }
  // From here the store owns the connection, so the failure path below closes it by destroying the
  // store.
  std::unique_ptr<store> s(new store(db, q));
  try {
    // Durability. In WAL mode a commit appends its pages to the -wal file; with
    // synchronous=FULL SQLite fsyncs that file before COMMIT returns, and a deposit is
    // answered only after its COMMIT. So an answered deposit is on disk: it survives
    // kill -9 (the pages are in the file, and the next open replays the WAL into the
    // database) and a power cut too (they are on the medium). synchronous=NORMAL would
    // survive kill -9 alone (the OS holds the written pages) but lose the last commits at a
    // power cut, which is the case a mailbox is for: the sender deletes its copy once told
    // it is deposited. The fsync per deposit is what bounds deposits per second
    // (bench/mailbox). Checkpoints run automatically (every 1000 WAL pages) and never make a
    // commit less durable: they copy pages that are already synced.
    exec(db, "PRAGMA journal_mode = WAL");
    exec(db, "PRAGMA synchronous = FULL");
    // Deleted envelopes are overwritten with zeros rather than left in free pages: what an
    // owner acknowledged should not stay readable in the file.
    exec(db, "PRAGMA secure_delete = ON");
    // The order matters: prepare() compiles statements against tables that migrate() creates in a
    // new file.
    s->migrate();
    s->prepare();
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return nullptr;
  }
  return s;
}

store::store(sqlite3* db, const quota& q) : db_(db), quota_(q) {}

store::~store() {
  // sqlite3_close refuses to close a connection that still has unfinalized statements, and would
  // leave it open.
  st_.reset();  // statements before the connection
  sqlite3_close(db_);
}

// A new database file reports user_version 0, which is what leads to the tables being created. A
// file already at the current version passes through unchanged.
void store::migrate() {
  int version = 0;
  {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &s, nullptr) != SQLITE_OK)
      throw sqlite_error(sqlite3_errmsg(db_));
    if (sqlite3_step(s) == SQLITE_ROW) version = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
  }
  if (version > kSchemaVersion)
    throw sqlite_error("the mailbox database has schema version " + std::to_string(version) +
                       ", newer than this relay's " + std::to_string(kSchemaVersion));
  if (version == 0) {
    // The tables and the version number are committed together, so a crash midway leaves a file
    // still at version 0 with no tables, and the next open starts over.
    transaction t(db_);
    // There are no foreign keys or cascades: whoever deletes a mailbox row must delete its tokens
    // and envelopes too, as remove() and expire() do. The envelopes and bytes columns are running
    // sums, kept right by grow and shrink in the same transaction as the rows they count.
    exec(db_,
         "CREATE TABLE mailboxes ("
         "  id INTEGER PRIMARY KEY,"
         "  mailbox_id BLOB NOT NULL UNIQUE,"
         "  owner_key BLOB NOT NULL,"
         "  used_ms INTEGER NOT NULL,"  // the owner's last operation (a day's precision)
         "  next_seq INTEGER NOT NULL,"
         "  envelopes INTEGER NOT NULL,"
         "  bytes INTEGER NOT NULL);"
         "CREATE INDEX mailboxes_used ON mailboxes(used_ms);"
         "CREATE TABLE tokens ("
         "  mailbox INTEGER NOT NULL,"
         "  hash BLOB NOT NULL,"
         "  PRIMARY KEY (mailbox, hash)) WITHOUT ROWID;"
         "CREATE TABLE envelopes ("
         "  mailbox INTEGER NOT NULL,"
         "  seq INTEGER NOT NULL,"
         "  at_ms INTEGER NOT NULL,"
         "  size INTEGER NOT NULL,"
         "  body BLOB NOT NULL,"
         "  PRIMARY KEY (mailbox, seq));"
         "CREATE INDEX envelopes_at ON envelopes(at_ms);"
         "PRAGMA user_version = 1;");
    t.commit();
  }
}

// Rebuilds the in-memory totals from the mailbox rows, so they need not be stored. SUM over an
// empty table is NULL, which COALESCE turns into 0.
void store::prepare() {
  st_ = std::make_unique<statements>(db_);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT COUNT(*), COALESCE(SUM(bytes), 0) FROM mailboxes", -1, &s, nullptr) != SQLITE_OK)
    throw sqlite_error(sqlite3_errmsg(db_));
  if (sqlite3_step(s) == SQLITE_ROW) {
    mailboxes_ = static_cast<std::size_t>(sqlite3_column_int64(s, 0));
    total_bytes_ = static_cast<std::uint64_t>(sqlite3_column_int64(s, 1));
  }
  sqlite3_finalize(s);
}

// Maps the public mailbox id to the row number that the other tables refer to; nullopt means that
// there is no such mailbox.
std::optional<std::int64_t> store::row_of(const box_id& id) {
  auto& q = st_->find;
  auto r = q.scoped();
  q.bind(1, id);
  if (!q.step()) return std::nullopt;
  return q.integer(0);
}

// Moves used_ms only if it is more than a day old. With now at 200,000,000 ms the limit is
// 113,600,000: a mailbox last used at 100,000,000 is moved to now, one at 150,000,000 stays. The
// recorded time can thus lag the real one by up to a day.
void store::touch(std::int64_t row, time_point now) {
  const auto ms = to_ms(now);
  st_->touch.bind(1, row).bind(2, ms).bind(3, ms - kTouchGranularityMs).run();
}

namespace {
// Every public operation: SQLite errors become io_error (with nothing changed, the
// transaction being rolled back) and a log line.
template <class F>
status guarded(const char* what, F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    log::error(std::string("mailbox store: ") + what + ": " + e.what());
    return status::io_error;
  }
}
}  // namespace

// Repeating a create with the same owner key is ok, even when the relay has no room for more
// mailboxes, because the existing owner is looked at before the limit. A different key gets exists
// and changes nothing.
status store::create(const box_id& id, const box_owner_key& owner, time_point now) {
  return guarded("create", [&] {
    if (const auto existing = owner_of(id)) return *existing == owner ? status::ok : status::exists;
    if (mailboxes_ >= quota_.max_mailboxes) return status::relay_full;
    transaction t(db_);
    st_->insert_mailbox.bind(1, id).bind(2, owner).bind(3, to_ms(now)).run();
    t.commit();
    ++mailboxes_;
    return status::ok;
  });
}

status store::remove(const box_id& id) {
  return guarded("remove", [&] {
    const auto row = row_of(id);
    if (!row) return status::unknown_mailbox;
    // Read before the deletes, since the byte count goes away with the mailbox row.
    const auto before = stats(id);
    transaction t(db_);
    st_->delete_envelopes_of.bind(1, *row).run();
    st_->delete_tokens_of.bind(1, *row).run();
    st_->delete_mailbox.bind(1, *row).run();
    t.commit();
    // The totals change only after the commit; a statement that throws before it leaves them
    // matching the rolled-back database.
    --mailboxes_;
    if (before) total_bytes_ -= before->bytes;
    return status::ok;
  });
}

// Does not catch SQLite errors itself: they reach the caller as exceptions, and create() turns
// them into io_error through guarded().
std::optional<box_owner_key> store::owner_of(const box_id& id) {
  auto& q = st_->find;
  auto r = q.scoped();
  q.bind(1, id);
  if (!q.step()) return std::nullopt;
  const auto key = q.blob(1);
  // The copy below writes into a fixed-size array, so a stored key of another length must not
  // reach it.
  if (key.size() != owner_key_bytes) return std::nullopt;
  box_owner_key out{};
  std::copy(key.begin(), key.end(), out.begin());
  return out;
}

status store::add_token(const box_id& id, const box_token& token, time_point now) {
  return guarded("add token", [&] {
    const auto row = row_of(id);
    if (!row) return status::unknown_mailbox;
    const auto h = token_hash(token);
    {
      auto& has = st_->has_token;
      auto r = has.scoped();
      has.bind(1, *row).bind(2, h);
      // A token already present is ok before the limit is looked at, so repeating the request
      // succeeds even in a mailbox with its full number of tokens. This path writes nothing, not
      // even the idle clock.
      if (has.step()) return status::ok;
    }
    {
      auto& c = st_->count_tokens;
      auto r = c.scoped();
      c.bind(1, *row);
      if (c.step() && static_cast<std::size_t>(c.integer(0)) >= quota_.max_tokens) return status::too_many_tokens;
    }
    transaction t(db_);
    st_->insert_token.bind(1, *row).bind(2, h).run();
    touch(*row, now);
    t.commit();
    return status::ok;
  });
}

// Withdrawing a token that was not there is ok as well, so a request can be repeated. Envelopes
// already deposited with the token stay.
status store::withdraw_token(const box_id& id, const box_token& token, time_point now) {
  return guarded("withdraw token", [&] {
    const auto row = row_of(id);
    if (!row) return status::unknown_mailbox;
    transaction t(db_);
    st_->delete_token.bind(1, *row).bind(2, token_hash(token)).run();
    touch(*row, now);
    t.commit();
    return status::ok;
  });
}

status store::check_token(const box_id& id, const box_token& token) {
  return guarded("check token", [&] {
    const auto row = row_of(id);
    if (!row) return status::unknown_mailbox;
    auto& has = st_->has_token;
    auto r = has.scoped();
    has.bind(1, *row).bind(2, token_hash(token));
    return has.step() ? status::ok : status::bad_token;
  });
}

// Does not touch the idle clock: deposits alone do not keep a mailbox alive. An empty envelope is
// refused as too_large, like an oversized one.
status store::deposit(const box_id& id, const box_token& token, const std::vector<unsigned char>& data, time_point now,
                      std::uint64_t* seq) {
  return guarded("deposit", [&] {
    if (data.empty() || data.size() > quota_.max_envelope_bytes) return status::too_large;
    const auto row = row_of(id);
    if (!row) return status::unknown_mailbox;
    // Comes before the quota checks, so a sender without a valid token learns bad_token and not
    // whether the mailbox is full. An io_error from the lookup is passed on as it is.
    if (const auto st = check_token(id, token); st != status::ok) return st;
    std::int64_t next = 0, count = 0, bytes = 0;
    {
      auto& c = st_->counts;
      auto r = c.scoped();
      c.bind(1, *row);
      if (!c.step()) return status::unknown_mailbox;
      next = c.integer(0);
      count = c.integer(1);
      bytes = c.integer(2);
    }
    // Reaching a limit exactly is allowed: with max_envelopes 100, a count of 99 passes and a
    // count of 100 gives full. Expired envelopes still count here until expire() has removed them.
    if (static_cast<std::size_t>(count) + 1 > quota_.max_envelopes ||
        static_cast<std::uint64_t>(bytes) + data.size() > quota_.max_bytes)
      return status::full;
    if (total_bytes_ + data.size() > quota_.max_total_bytes) return status::relay_full;
    transaction t(db_);
    st_->insert_envelope.bind(1, *row)
        .bind(2, next)
        .bind(3, to_ms(now))
        .bind(4, static_cast<std::int64_t>(data.size()))
        .bind(5, data.data(), data.size())
        .run();
    // Advances next_seq along with the sums. A mailbox starts at 1 and the number does not go back
    // when envelopes are deleted, so a sequence number is not reused within it and `after` in
    // collect() stays a valid position.
    st_->grow.bind(1, *row).bind(2, static_cast<std::int64_t>(data.size())).run();
    t.commit();  // synced: see open()
    total_bytes_ += data.size();
    if (seq) *seq = static_cast<std::uint64_t>(next);
    return status::ok;
  });
}

// Returns envelopes with a sequence number above `after`, in order, without deleting them; ack()
// does that. Those past the TTL are left out even if expire() has not reached them yet.
page store::collect(const box_id& id, std::uint64_t after, std::size_t max_count, std::size_t max_bytes,
                    time_point now) {
  page out;
  try {
    const auto row = row_of(id);
    if (!row) {
      out.st = status::unknown_mailbox;
      return out;
    }
    touch(*row, now);
    auto& q = st_->select_page;
    auto r = q.scoped();
    // One row more than max_count is asked for, only to learn whether more remain: with max_count
    // 2 and three envelopes waiting, the third row sets `more` and is not returned.
    q.bind(1, *row)
        .bind(2, static_cast<std::int64_t>(after))
        .bind(3, to_ms(now) - std::chrono::duration_cast<std::chrono::milliseconds>(quota_.ttl).count())
        .bind(4, static_cast<std::int64_t>(max_count) + 1);
    std::size_t bytes = 0;
    while (q.step()) {
      envelope e;
      e.seq = static_cast<std::uint64_t>(q.integer(0));
      e.at_ms = q.integer(1);
      e.data = q.blob(2);
      // The first envelope is exempt from max_bytes, or one larger than the limit would block the
      // mailbox for good. With max_bytes 100 and envelopes of 60 and 50 bytes, the first is
      // returned, and 60 + 50 = 110 ends the page with `more` set.
      if (out.envelopes.size() == max_count || (!out.envelopes.empty() && bytes + e.data.size() > max_bytes)) {
        out.more = true;
        break;
      }
      bytes += e.data.size();
      out.envelopes.push_back(std::move(e));
    }
  } catch (const std::exception& e) {
    log::error(std::string("mailbox store: collect: ") + e.what());
    // Envelopes already gathered are dropped, so a failed read does not look like a short but
    // complete page.
    return page{status::io_error, {}, false};
  }
  return out;
}

// Deletes the listed envelopes in one transaction and reports how many were there, so an ack can
// be repeated.
status store::ack(const box_id& id, const std::vector<std::uint64_t>& seqs, time_point now, std::size_t* removed) {
  return guarded("ack", [&] {
    const auto row = row_of(id);
    if (!row) return status::unknown_mailbox;
    std::int64_t count = 0, bytes = 0;
    transaction t(db_);
    for (const auto seq : seqs) {
      auto& sz = st_->size_of;
      std::int64_t size = -1;
      {
        auto r = sz.scoped();
        sz.bind(1, *row).bind(2, static_cast<std::int64_t>(seq));
        if (sz.step()) size = sz.integer(0);
      }
      // Unknown and repeated numbers are skipped. For {5, 5, 9}, with 5 holding 40 bytes and 9
      // absent, the second 5 is no longer found, so count is 1 and bytes is 40.
      if (size < 0) continue;
      st_->delete_envelope.bind(1, *row).bind(2, static_cast<std::int64_t>(seq)).run();
      ++count;
      bytes += size;
    }
    if (count) st_->shrink.bind(1, *row).bind(2, count).bind(3, bytes).run();
    touch(*row, now);
    t.commit();
    total_bytes_ -= static_cast<std::uint64_t>(bytes);
    if (removed) *removed = static_cast<std::size_t>(count);
    return status::ok;
  });
}

// Reads the running sums in the mailbox row rather than counting envelopes. Both an unknown
// mailbox and a SQLite error give nullopt; only the error is logged.
std::optional<mailbox_stats> store::stats(const box_id& id) {
  try {
    const auto row = row_of(id);
    if (!row) return std::nullopt;
    auto& c = st_->counts;
    auto r = c.scoped();
    c.bind(1, *row);
    if (!c.step()) return std::nullopt;
    return mailbox_stats{static_cast<std::size_t>(c.integer(1)), static_cast<std::uint64_t>(c.integer(2))};
  } catch (const std::exception& e) {
    log::error(std::string("mailbox store: stats: ") + e.what());
    return std::nullopt;
  }
}

// Removes at most max_rows expired envelopes and idle mailboxes together, expired envelopes first.
// Envelopes deleted along with an idle mailbox are not counted in the result. An error returns 0,
// the same as finding nothing to remove.
std::size_t store::expire(time_point now, std::size_t max_rows) {
  const auto ms = to_ms(now);
  const auto ttl_ms = std::chrono::duration_cast<std::chrono::milliseconds>(quota_.ttl).count();
  const auto idle_ms = std::chrono::duration_cast<std::chrono::milliseconds>(quota_.idle).count();
  std::size_t rows = 0;
  try {
    struct gone {
      std::int64_t mailbox, seq, size;
    };
    std::vector<gone> envelopes;
    {
      auto& q = st_->expired;
      auto r = q.scoped();
      // The bound meets the one in collect() exactly: with a TTL of 1000 ms and now at 5000, an
      // envelope from 4000 is removed here and hidden there, while one from 4001 is kept and
      // shown.
      q.bind(1, ms - ttl_ms).bind(2, static_cast<std::int64_t>(max_rows));
      while (q.step()) envelopes.push_back({q.integer(0), q.integer(1), q.integer(2)});
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> idle;  // mailbox row, its bytes
    // Idle mailboxes get only the room the envelopes left in this batch, so a large backlog of
    // expired envelopes puts them off to a later call.
    if (envelopes.size() < max_rows) {
      auto& q = st_->idle;
      auto r = q.scoped();
      q.bind(1, ms - idle_ms).bind(2, static_cast<std::int64_t>(max_rows - envelopes.size()));
      while (q.step()) idle.emplace_back(q.integer(0), q.integer(1));
    }
    if (envelopes.empty() && idle.empty()) return 0;
    std::uint64_t freed = 0;
    transaction t(db_);
    for (const auto& e : envelopes) {
      st_->delete_envelope.bind(1, e.mailbox).bind(2, e.seq).run();
      // Keeps the sums right for mailboxes that stay. For one that is also idle, the row is
      // deleted further down in the same transaction.
      st_->shrink.bind(1, e.mailbox).bind(2, 1).bind(3, e.size).run();
      freed += static_cast<std::uint64_t>(e.size);
    }
    std::uint64_t idle_freed = 0;
    for (const auto& [mailbox, bytes] : idle) {
      st_->delete_envelopes_of.bind(1, mailbox).run();
      st_->delete_tokens_of.bind(1, mailbox).run();
      st_->delete_mailbox.bind(1, mailbox).run();
      idle_freed += static_cast<std::uint64_t>(bytes);
    }
    t.commit();
    // An idle mailbox's bytes were read before its expired envelopes (if any) went, and
    // those are counted in `freed` already.
    std::uint64_t overlap = 0;
    // Example: an idle mailbox holds 300 bytes, 100 of them in an envelope expired in this batch.
    // freed is 100, idle_freed 300 and overlap 100, so the total drops by 300 and not 400.
    for (const auto& e : envelopes)
      for (const auto& i : idle)
        if (i.first == e.mailbox) overlap += static_cast<std::uint64_t>(e.size);
    total_bytes_ -= freed + idle_freed - overlap;
    mailboxes_ -= idle.size();
    rows = envelopes.size() + idle.size();
  } catch (const std::exception& e) {
    log::error(std::string("mailbox store: expire: ") + e.what());
    return 0;
  }
  return rows;
}

}  // namespace relay::mailbox
