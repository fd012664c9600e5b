/*
 * Smoke test for the built cr-sqlite loadable extension, run by
 * scripts/build-crsqlite.sh against the SQLite 3.42.0 amalgamation that ships
 * in the same npm package (the one our program compiles), not the system's.
 *
 *   smoke-test /path/to/crsqlite.so
 *
 * Two databases: rows written to a CRR table in the first are read back from
 * crsql_changes, applied to the second through crsql_changes, and must arrive
 * identical, NULL, empty-string and empty-blob values included. Also exercises
 * the one-argument crsql_as_crr / crsql_begin_alter / crsql_commit_alter and
 * crsql_finalize(). Prints "N passed, N failed" and exits non-zero on failure.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sqlite3.h"

static int passed = 0, failed = 0;

static void check(int ok, const char *what, const char *detail) {
  if (ok) {
    passed++;
  } else {
    failed++;
    fprintf(stderr, "FAIL: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
  }
}

static int exec(sqlite3 *db, const char *sql) {
  char *err = NULL;
  int rc = sqlite3_exec(db, sql, NULL, NULL, &err);
  check(rc == SQLITE_OK, sql, err);
  sqlite3_free(err);
  return rc;
}

/* Runs a query returning one text value; returns a malloc'd copy or NULL. */
static char *query_text(sqlite3 *db, const char *sql) {
  sqlite3_stmt *st = NULL;
  char *out = NULL;
  if (sqlite3_prepare_v2(db, sql, -1, &st, NULL) != SQLITE_OK) {
    check(0, sql, sqlite3_errmsg(db));
    return NULL;
  }
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    const unsigned char *t = sqlite3_column_text(st, 0);
    out = strdup(t ? (const char *)t : "(null)");
  } else {
    check(0, sql, sqlite3_errmsg(db));
  }
  sqlite3_finalize(st);
  return out;
}

static void expect_text(sqlite3 *db, const char *sql, const char *want) {
  char *got = query_text(db, sql);
  char detail[512];
  snprintf(detail, sizeof detail, "want '%s', got '%s'", want, got ? got : "(error)");
  check(got && strcmp(got, want) == 0, sql, detail);
  free(got);
}

static sqlite3 *open_with_ext(const char *path, const char *ext) {
  sqlite3 *db = NULL;
  char *err = NULL;
  if (sqlite3_open(path, &db) != SQLITE_OK) {
    check(0, "open", sqlite3_errmsg(db));
    exit(1);
  }
  sqlite3_enable_load_extension(db, 1);
  if (sqlite3_load_extension(db, ext, "sqlite3_crsqlite_init", &err) != SQLITE_OK) {
    check(0, "load extension", err);
    fprintf(stderr, "0 passed, 1 failed\n");
    exit(1);
  }
  passed++;
  return db;
}

static const char *schema =
    "CREATE TABLE t (id INTEGER PRIMARY KEY NOT NULL, name TEXT, note TEXT, data BLOB);";

/* Copies every change of `from` into `to` through crsql_changes. */
static int sync_changes(sqlite3 *from, sqlite3 *to) {
  sqlite3_stmt *rd = NULL, *wr = NULL;
  int n = 0;
  if (sqlite3_prepare_v2(from,
                         "SELECT \"table\", pk, cid, val, col_version, db_version, site_id, cl, seq "
                         "FROM crsql_changes",
                         -1, &rd, NULL) != SQLITE_OK ||
      sqlite3_prepare_v2(to,
                         "INSERT INTO crsql_changes "
                         "(\"table\", pk, cid, val, col_version, db_version, site_id, cl, seq) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         -1, &wr, NULL) != SQLITE_OK) {
    check(0, "prepare crsql_changes", sqlite3_errmsg(rd ? to : from));
    sqlite3_finalize(rd);
    return -1;
  }
  exec(to, "BEGIN");
  while (sqlite3_step(rd) == SQLITE_ROW) {
    for (int i = 0; i < 9; i++) sqlite3_bind_value(wr, i + 1, sqlite3_column_value(rd, i));
    if (sqlite3_step(wr) != SQLITE_DONE) check(0, "insert into crsql_changes", sqlite3_errmsg(to));
    sqlite3_reset(wr);
    n++;
  }
  exec(to, "COMMIT");
  sqlite3_finalize(rd);
  sqlite3_finalize(wr);
  return n;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s /path/to/crsqlite.so\n", argv[0]);
    return 2;
  }
  check(strcmp(sqlite3_libversion(), "3.42.0") == 0, "SQLite is the 3.42.0 amalgamation",
        sqlite3_libversion());

  sqlite3 *a = open_with_ext(":memory:", argv[1]);
  sqlite3 *b = open_with_ext(":memory:", argv[1]);

  exec(a, schema);
  exec(b, schema);
  expect_text(a, "SELECT crsql_as_crr('t')", "OK");
  expect_text(b, "SELECT crsql_as_crr('main', 't')", "OK");

  exec(a,
       "INSERT INTO t VALUES (1, 'alice', 'first', x'0102');"
       "INSERT INTO t VALUES (2, NULL, '', x'');"
       "INSERT INTO t VALUES (3, '', NULL, NULL);"
       "UPDATE t SET note = 'changed' WHERE id = 1;");

  char *nchanges = query_text(a, "SELECT count(*) FROM crsql_changes");
  check(nchanges && atoi(nchanges) > 0, "crsql_changes has rows", nchanges);
  free(nchanges);

  int copied = sync_changes(a, b);
  check(copied > 0, "changes copied", NULL);

  const char *rows =
      "SELECT group_concat(id || ':' || quote(name) || ':' || quote(note) || ':' || quote(data), "
      "' | ') FROM (SELECT * FROM t ORDER BY id)";
  char *want = query_text(a, rows);
  char *got = query_text(b, rows);
  char detail[1024];
  snprintf(detail, sizeof detail, "want [%s], got [%s]", want ? want : "", got ? got : "");
  check(want && got && strcmp(want, got) == 0, "rows arrive in the second database", detail);
  expect_text(b, "SELECT quote(name) || ',' || quote(note) FROM t WHERE id = 2", "NULL,''");
  expect_text(b, "SELECT quote(name) || ',' || quote(note) FROM t WHERE id = 3", "'',NULL");
  free(want);
  free(got);

  /* Delete and replicate the tombstone back the other way. */
  exec(b, "DELETE FROM t WHERE id = 3");
  check(sync_changes(b, a) > 0, "changes copied back", NULL);
  expect_text(a, "SELECT count(*) FROM t", "2");

  /* One-argument alter path (schema defaults to "main"). */
  expect_text(a, "SELECT crsql_begin_alter('t')", "OK");
  exec(a, "ALTER TABLE t ADD COLUMN extra TEXT");
  exec(a, "SELECT crsql_commit_alter('t')");
  exec(a, "UPDATE t SET extra = 'x' WHERE id = 1");
  expect_text(a, "SELECT count(*) FROM crsql_changes WHERE cid = 'extra'", "1");

  exec(a, "SELECT crsql_finalize()");
  exec(b, "SELECT crsql_finalize()");
  check(sqlite3_close(a) == SQLITE_OK, "close a", NULL);
  check(sqlite3_close(b) == SQLITE_OK, "close b", NULL);

  printf("smoke-test: %d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
