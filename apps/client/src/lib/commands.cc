/*
 * Turns a command name and a JSON argument object into a checked call and its reply. Both dispatch
 * routes pass through admit first, which finds the table entry, binds the arguments and checks the
 * store, so a handler or writer runs only on arguments that bind accepted. The Args accessors rely
 * on that and convert without testing types; what they throw is caught by the dispatcher. One
 * route returns a Json value, the other appends to a buffer its caller owns, which send_ahead can
 * empty into the stream while a writer fills it.
 */
#include "lib/commands.h"

#include <limits>

namespace tarnwick::bridge {
namespace {

const char* type_name(ArgType type) {
  switch (type) {
    case ArgType::kText:
      return "text";
    case ArgType::kInteger:
      return "integer";
    case ArgType::kBoolean:
      return "boolean";
    case ArgType::kTextList:
      return "list of text";
    case ArgType::kRecord:
      return "record";
    case ArgType::kRecordList:
      return "list of records";
  }
  return "value";
}

bool is_int64(const Json& v) {
  if (v.is_number_unsigned())
    return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return v.is_number_integer();
}

// An empty list passes for both list types, since the loops find no element to refuse. Fields
// inside a record are not looked at.
bool matches(ArgType type, const Json& v) {
  switch (type) {
    case ArgType::kText:
      return v.is_string();
    case ArgType::kInteger:
      return is_int64(v);
    case ArgType::kBoolean:
      return v.is_boolean();
    case ArgType::kTextList:
      if (!v.is_array()) return false;
      for (const auto& e : v)
        if (!e.is_string()) return false;
      return true;
    case ArgType::kRecord:
      return v.is_object();
    case ArgType::kRecordList:
      if (!v.is_array()) return false;
      for (const auto& e : v)
        if (!e.is_object()) return false;
      return true;
  }
  return false;
}

}  // namespace

Status bind(const CommandSpec& entry, const Json& object) {
  for (const ArgSpec& arg : entry.args) {
    const auto it = object.find(std::string(arg.key));
    const bool absent = it == object.end() || it->is_null();
    // Null equals missing for an optional key, but not for a required one: a missing key is
    // reported as such, while null falls through to matches, which refuses it for each type and so
    // gives the type error.
    if (absent) {
      if (arg.optional) continue;
      if (it == object.end()) {
        return err(ErrorCode::kInvalidArgument,
                   "command " + std::string(entry.name) + " missing required key " + std::string(arg.key));
      }
    }
    if (!matches(arg.type, *it)) {
      return err(ErrorCode::kInvalidArgument, "command " + std::string(entry.name) + ": invalid type for key " +
                                                  std::string(arg.key) + ": expected " + type_name(arg.type));
    }
  }
  return ok_status();
}

const Json& Args::at(std::string_view key) const { return object_.at(std::string(key)); }

std::string Args::text(std::string_view key) const { return at(key).get<std::string>(); }

// Null reads as no value, in step with bind, which lets both null and a missing key through for an
// optional argument.
std::optional<std::string> Args::opt_text(std::string_view key) const {
  const auto it = object_.find(std::string(key));
  if (it == object_.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

std::int64_t Args::integer(std::string_view key) const { return at(key).get<std::int64_t>(); }

std::optional<std::int64_t> Args::opt_integer(std::string_view key) const {
  const auto it = object_.find(std::string(key));
  if (it == object_.end() || it->is_null()) return std::nullopt;
  return it->get<std::int64_t>();
}
bool Args::boolean(std::string_view key) const { return at(key).get<bool>(); }

std::optional<bool> Args::opt_boolean(std::string_view key) const {
  const auto it = object_.find(std::string(key));
  if (it == object_.end() || it->is_null()) return std::nullopt;
  return it->get<bool>();
}

std::vector<std::string> Args::text_list(std::string_view key) const { return at(key).get<std::vector<std::string>>(); }

// This and record_list return references into the call's own JSON, so a handler must copy what has
// to outlive the call.
const Json& Args::record(std::string_view key) const { return at(key); }
const Json& Args::record_list(std::string_view key) const { return at(key); }

// The pointer leads into the catalogue's own vector, so it holds only as long as that vector is
// left unchanged.
const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& entry : catalogue()) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

namespace {

// Look-up, binding and the store check that come before any command runs.
Result<const CommandSpec*> admit(std::string_view name, const Json& object, const Context& ctx) {
  const CommandSpec* entry = find_command(name);
  if (entry == nullptr) return err(ErrorCode::kNotFound, "command " + std::string(name) + " not found");
  // Needed even when a command declares no arguments: bind would then have nothing to loop over
  // and would let an array through.
  if (!object.is_object())
    return err(ErrorCode::kInvalidArgument, "command " + std::string(name) + ": arguments must be a JSON object");
  TW_TRY(bind(*entry, object));
  if ((entry->state & kDbState) != 0 && ctx.db == nullptr) {
    return err("command " + std::string(name) + ": the store is not open");
  }
  return entry;
}

const Json& object_or_empty(const Json& args) {
  // Static because Args keeps only a reference; a local object would be gone before the handler
  // read it.
  static const Json kEmpty = Json::object();
  return args.is_null() ? kEmpty : args;
}

}  // namespace

Result<Json> dispatch(std::string_view name, const Json& args, Context& ctx) {
  const Json& object = object_or_empty(args);
  auto entry = admit(name, object, ctx);
  if (!entry) return std::move(entry).take_error();
  try {
    const CommandSpec& command = **entry;
    if (command.writer == nullptr) return command.handler(Args(command.name, object), ctx);
    std::string text;
    TW_TRY(command.writer(Args(command.name, object), ctx, text));
    // Parsing the writer's text gives both kinds of command the same result type. Text that does
    // not parse throws and becomes the kInternal error below.
    return Json::parse(text);
  } catch (const std::exception& e) {
    return err(ErrorCode::kInternal, "command " + std::string(name) + " failed: " + e.what());
  }
}

void send_ahead(Context& ctx, std::string& out) {
  if (ctx.stream == nullptr || out.size() < kReplyPartBytes) return;
  std::string part;
  part.reserve(kReplyPartBytes + kReplyPartBytes / 4);
  // The swap moves the gathered text into the part and leaves `out` empty with room for at least
  // 655,360 bytes (524,288 plus a quarter), so the next part can run past the threshold without
  // growing the buffer. The part is not marked last, as more text follows.
  part.swap(out);
  ctx.stream->part(std::move(part), false);
  ctx.streamed = true;
}

Status dispatch_into(std::string_view name, const Json& args, Context& ctx, std::string& out) {
  const Json& object = object_or_empty(args);
  auto entry = admit(name, object, ctx);
  if (!entry) return std::move(entry).take_error();
  try {
    const CommandSpec& command = **entry;
    if (command.writer != nullptr) return command.writer(Args(command.name, object), ctx, out);
    auto result = command.handler(Args(command.name, object), ctx);
    if (!result) return std::move(result).take_error();
    // Appended only once the handler has succeeded, so a handler's error leaves `out` as it was,
    // unlike a writer's.
    out += dump_reply(*result);
    return ok_status();
  } catch (const std::exception& e) {
    return err(ErrorCode::kInternal, "command " + std::string(name) + " failed: " + e.what());
  }
}

Json catalogue_json() {
  Json list = Json::array();
  for (const CommandSpec& entry : catalogue()) {
    Json args = Json::array();
    for (const ArgSpec& arg : entry.args) {
      args.push_back(Json{{"key", arg.key}, {"type", type_name(arg.type)}, {"optional", arg.optional}});
    }
    // One letter for each flag, in fixed order: kAppState | kDbState gives "AD", and kNoState
    // gives no letters.
    std::string state;
    if ((entry.state & kAppState) != 0) state += "A";
    if ((entry.state & kDbState) != 0) state += "D";
    if ((entry.state & kIdentityState) != 0) state += "I";
    list.push_back(Json{{"name", entry.name}, {"args", args}, {"result", entry.result}, {"state", state}});
  }
  return list;
}

Result<Json> not_implemented(const Args& args, Context&) {
  return err(ErrorCode::kUnsupported, "command " + std::string(args.command()) + " is not implemented in this version");
}

}  // namespace tarnwick::bridge
