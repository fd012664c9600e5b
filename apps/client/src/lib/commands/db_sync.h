// The change-set replication commands over the value codec of db/sync.h.
#pragma once

#include "db/sync.h"
#include "lib/commands.h"

namespace tarnwick::db::sync {

// The store's site id as upper-case hex. Failures: "failed to prepare
// site_id query: ", "failed to get site_id: ".
Result<Json> db_get_site_id(const bridge::Args& args, bridge::Context& ctx);

// Every change with dbVersion above `sinceVersion` that did not originate
// on the store whose site id is `peerSiteId` (hex), ordered by dbVersion,
// then seq. A `peerSiteId` that is not hex matches nothing, so the answer is
// empty.
//
// Paging, both optional: with `sinceSeq`, the changes of version
// `sinceVersion` whose seq is above it come first (the cursor is the
// (dbVersion, seq) of the last change of the previous page); with `limit`
// (at least 1), the list stops after that many changes, but never between
// two changes with the same dbVersion and seq (merged changes keep their
// own store's seq, so a page can hold a few more than `limit`). A list
// shorter than `limit` is the last page. Failures: "failed to prepare
// changes query: ", "failed to query changes: " (also a `limit` below 1),
// "row read failed: ".
Result<Json> db_get_changes_since(const bridge::Args& args, bridge::Context& ctx);

// Merges `changes` in list order, then deletes again every message whose id
// is tombstoned, and returns the highest dbVersion of the feed (0 when it
// is empty). Every change is checked first: a missing or mistyped field, a
// `pk` or `val` that is not a literal, or a `siteId` that is not hex fails
// the call, naming the item and field, before anything is merged. The first
// change the store refuses stops the call with "failed to apply change: "
// (earlier ones stay merged, the clean-up does not run). Other failures:
// "failed to prepare apply changes: ", "blocklist cleanup failed: ",
// "failed to get db_version: ".
Result<Json> db_apply_changes(const bridge::Args& args, bridge::Context& ctx);

}  // namespace tarnwick::db::sync
