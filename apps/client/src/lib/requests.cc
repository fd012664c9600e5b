#include "lib/requests.h"

namespace tarnwick::bridge {
namespace {

Json error_reply(const Json& id, const std::string& text) {
  Json reply = Json::object();
  reply["id"] = id;
  reply["error"] = text;
  return reply;
}

}  // namespace

Json answer_request(const Json& request, Context& ctx) {
  if (!request.is_object()) return error_reply(nullptr, "request must be a JSON object");
  const Json id = request.contains("id") ? request.at("id") : Json(nullptr);
  const auto command = request.find("command");
  if (command == request.end() || !command->is_string()) {
    return error_reply(id, "request has no \"command\" text");
  }
  const auto args = request.find("args");
  auto result = dispatch(command->get<std::string>(), args == request.end() ? Json(nullptr) : *args, ctx);
  if (!result) return error_reply(id, result.error());
  Json reply = Json::object();
  reply["id"] = id;
  reply["result"] = std::move(result).value();
  return reply;
}

Json answer_line(const std::string& line, Context& ctx) {
  Json request = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (request.is_discarded() || !request.is_object()) {
    return error_reply(nullptr, "request must be a JSON object");
  }
  return answer_request(request, ctx);
}

void serve_lines(std::istream& in, std::ostream& out, Context& ctx) {
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out << answer_line(line, ctx).dump(-1, ' ', false, Json::error_handler_t::replace) << '\n' << std::flush;
  }
}

}  // namespace tarnwick::bridge
