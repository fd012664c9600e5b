#include "lib/requests.h"

namespace tarnwick::bridge {
namespace {

constexpr const char* kNotAnObject = "request must be a JSON object";
constexpr const char* kNoCommand = "request has no \"command\" text";

// The text is the whole error as it always was; the code beside it is for
// callers that branch on the kind, and readers that know no codes skip it.
Json error_reply(const Json& id, const std::string& text, ErrorCode code) {
  Json reply = Json::object();
  reply["id"] = id;
  reply["error"] = text;
  reply["code"] = code_name(code);
  return reply;
}

Json error_reply(const Json& id, const Error& error) { return error_reply(id, error.message, error.code); }

Json request_id(const Json& request) { return request.contains("id") ? request.at("id") : Json(nullptr); }

// The command and its arguments, or null when the request names no command.
const Json* command_of(const Json& request) {
  const auto command = request.find("command");
  return command == request.end() || !command->is_string() ? nullptr : &*command;
}

const Json& args_of(const Json& request) {
  // Null stands for absent arguments; dispatch replaces it with an empty object.
  static const Json kNone;
  const auto args = request.find("args");
  return args == request.end() ? kNone : *args;
}

// Bad JSON gives a discarded value instead of an exception, and its id is lost: {"id":3, is
// answered with a null id.
Json parse_line(const std::string& line) { return Json::parse(line, nullptr, /*allow_exceptions=*/false); }

}  // namespace

Json answer_request(const Json& request, Context& ctx) {
  if (!request.is_object()) return error_reply(nullptr, kNotAnObject, ErrorCode::kInvalidArgument);
  const Json id = request_id(request);
  const Json* command = command_of(request);
  if (command == nullptr) return error_reply(id, kNoCommand, ErrorCode::kInvalidArgument);
  auto result = dispatch(command->get<std::string>(), args_of(request), ctx);
  if (!result) return error_reply(id, result.failure());
  Json reply = Json::object();
  reply["id"] = id;
  reply["result"] = std::move(result).value();
  return reply;
}

std::string answer_request_text(const Json& request, Context& ctx) {
  if (!request.is_object()) return dump_reply(error_reply(nullptr, kNotAnObject, ErrorCode::kInvalidArgument));
  const Json id = request_id(request);
  const Json* command = command_of(request);
  if (command == nullptr) return dump_reply(error_reply(id, kNoCommand, ErrorCode::kInvalidArgument));
  std::string text = R"({"id":)" + dump_reply(id) + R"(,"result":)";
  const Status done = dispatch_into(command->get<std::string>(), args_of(request), ctx, text);
  if (ctx.streamed) {
    // The start of the reply has gone out. A failure ends that message cut
    // short, which parses as nothing, and answers with the error after it.
    if (!done) {
      ctx.stream->part(std::move(text), true);
      return dump_reply(error_reply(id, done.failure()));
    }
    text += '}';
    ctx.stream->part(std::move(text), true);
    return {};
  }
  if (!done) return dump_reply(error_reply(id, done.failure()));
  text += '}';
  return text;
}

Json answer_line(const std::string& line, Context& ctx) {
  const Json request = parse_line(line);
  if (request.is_discarded() || !request.is_object())
    return error_reply(nullptr, kNotAnObject, ErrorCode::kInvalidArgument);
  return answer_request(request, ctx);
}

std::string answer_line_text(const std::string& line, Context& ctx) {
  const Json request = parse_line(line);
  if (request.is_discarded() || !request.is_object())
    return dump_reply(error_reply(nullptr, kNotAnObject, ErrorCode::kInvalidArgument));
  return answer_request_text(request, ctx);
}

void serve_lines(std::istream& in, std::ostream& out, Context& ctx) {
  std::string line;
  while (std::getline(in, line)) {
    // getline strips only the \n, so input with CRLF line ends still carries a \r here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Flushed after each reply, since a client may wait for it before sending its next line.
    out << answer_line_text(line, ctx) << '\n' << std::flush;
  }
}

}  // namespace tarnwick::bridge
