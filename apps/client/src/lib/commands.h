// The command bridge's core side: one declarative table of every command the
// UI layer may call (name, arguments, result, injected state, handler). The
// table drives argument binding, the binding errors and the catalogue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "files/app.h"
#include "identity/state.h"
#include "util/json.h"
#include "util/result.h"

namespace tarnwick::files {
class ReceivedFiles;
}

namespace tarnwick::bridge {

enum class ArgType { kText, kInteger, kBoolean, kTextList, kRecord, kRecordList };

struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool optional = false;
};

// Injected state a command receives besides its named arguments.
enum StateFlags : unsigned {
  kNoState = 0,
  kAppState = 1U << 0U,
  kDbState = 1U << 1U,
  kIdentityState = 1U << 2U,
};

// Where a long reply can go out in parts while its command still writes the
// rest, so that the transport carries the start of it while the core reads
// the rows that follow. The parts of one reply, in order, make one message.
class ReplyStream {
 public:
  virtual ~ReplyStream() = default;
  // One part of the reply's text; `last` ends the message.
  virtual void part(std::string text, bool last) = 0;
};

// What a handler can reach. `db` is null until set-up has registered the
// store; commands that declare `kDbState` never see it null.
struct Context {
  const App& app;
  db::Database* db;
  identity::IdentityState& identity;
  // Received images the UI server may show; none in stdio mode and tests.
  files::ReceivedFiles* received = nullptr;
  // The UI server's WebSocket, which takes long replies in parts; none in
  // stdio mode and tests.
  ReplyStream* stream = nullptr;
  // Whether a part of this call's reply has gone to `stream`.
  bool streamed = false;
};

// Bytes of reply text a writer gathers before it hands them to the stream.
inline constexpr std::size_t kReplyPartBytes = 512U * 1024U;

// For writers, between two complete rows: hands the text written so far
// (`out`, which the reply's start is part of) to the context's stream once
// it holds `kReplyPartBytes`, and empties it. Without a stream, nothing.
void send_ahead(Context& ctx, std::string& out);

// The bound arguments of one call. Binding has already checked presence and
// JSON types against the command's `ArgSpec`s, so accessors do not fail for
// declared keys.
class Args {
 public:
  Args(std::string_view command, const Json& object) : command_(command), object_(object) {}

  std::string_view command() const { return command_; }
  std::string text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  std::int64_t integer(std::string_view key) const;
  std::optional<std::int64_t> opt_integer(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_boolean(std::string_view key) const;
  std::vector<std::string> text_list(std::string_view key) const;
  const Json& record(std::string_view key) const;
  const Json& record_list(std::string_view key) const;

 private:
  const Json& at(std::string_view key) const;
  std::string_view command_;
  const Json& object_;
};

using Handler = Result<Json> (*)(const Args& args, Context& ctx);

// For commands whose result can be long (every stored message): appends the
// result's JSON text to `out` as it reads it, without building a Json first,
// handing it on with `send_ahead` as it grows. On error `out` holds a
// partial text that the caller drops.
using Writer = Status (*)(const Args& args, Context& ctx, std::string& out);

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  std::string_view result;  // the result type, as the catalogue documents it
  unsigned state;
  Handler handler;  // null when the command has a `writer`
  Writer writer = nullptr;
};

// Every command, in catalogue order.
const std::vector<CommandSpec>& catalogue();

// Exact, case-sensitive look-up; nullptr when the name is not a command.
const CommandSpec* find_command(std::string_view name);

// The binding step of `dispatch` alone: checks `object` (a JSON object)
// against the arguments `entry` declares, with the same error texts. Runs
// nothing.
Status bind(const CommandSpec& entry, const Json& object);

// Runs one call: look-up, binding ("command X missing required key Y" and
// type errors naming the key; undeclared keys ignored; `args` may be null),
// injected state, then the handler. A handler that throws yields an error
// naming the command; if it held a lock, that state stays poisoned.
Result<Json> dispatch(std::string_view name, const Json& args, Context& ctx);

// The same call, appending the result's JSON text (as `dump_reply` writes it)
// to `out`. A command with a `writer` writes it straight from its rows. On
// error `out` may hold a partial text, which the caller drops.
Status dispatch_into(std::string_view name, const Json& args, Context& ctx, std::string& out);

// The catalogue as JSON: [{"name", "args": [{"key", "type", "optional"}], "result", "state"}].
Json catalogue_json();

// The reply of a handler whose feature is not built in this version.
Result<Json> not_implemented(const Args& args, Context& ctx);

}  // namespace tarnwick::bridge
