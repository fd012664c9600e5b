// The identity commands (module `identity::commands`): bodies of the
// catalogue rows "has_identity" to "reset_identity". `IdentityState` is taken
// only where it must be: for the final store of setup, unlock and migrate;
// for the whole of rotate; for is_unlocked, get_identity_info and reset.
#pragma once

#include "lib/commands.h"

namespace tarnwick::identity::commands {

using bridge::Args;
using bridge::Context;

Result<Json> has_identity(const Args& args, Context& ctx);
Result<Json> has_stored_username(const Args& args, Context& ctx);
Result<Json> needs_migration(const Args& args, Context& ctx);
Result<Json> is_unlocked(const Args& args, Context& ctx);
// {username, public_key, previous}: what a locked screen can show of the
// stored identity (nulls when unknown) and the identity a reset removed.
Result<Json> stored_identity(const Args& args, Context& ctx);
Result<Json> setup_identity(const Args& args, Context& ctx);
Result<Json> unlock_identity(const Args& args, Context& ctx);
Result<Json> migrate_identity(const Args& args, Context& ctx);
Result<Json> rotate_identity(const Args& args, Context& ctx);
Result<Json> get_identity_info(const Args& args, Context& ctx);
Result<Json> update_display_name(const Args& args, Context& ctx);
Result<Json> reset_identity(const Args& args, Context& ctx);

}  // namespace tarnwick::identity::commands
