// Requests as they arrive over a bridge transport (standard input, the UI's
// WebSocket): {"id": any, "command": name, "args": {...}} in, and
// {"id": same, "result": value} or {"id": same, "error": text, "code": kind}
// out, where the kind is `code_name` of the error's `ErrorCode`.
#pragma once

#include <istream>
#include <ostream>
#include <string>

#include "lib/commands.h"

namespace tarnwick::bridge {

// Answers one request line. A line that is not a JSON object is answered
// with "id": null; the caller's id is echoed unchanged otherwise.
Json answer_line(const std::string& line, Context& ctx);

// Answers one parsed request.
Json answer_request(const Json& request, Context& ctx);

// The reply of `answer_request` as the JSON text the transports send
// (`dump_reply`), written without building the reply as a Json first: a
// long result (every stored message) goes from the rows into the text.
// With a stream in `ctx`, a long result goes to it in parts instead, and the
// answer is empty; should the command fail after a part went out, the
// stream's message is ended cut short (it parses as nothing) and the answer
// is the error reply, to be sent after it.
std::string answer_request_text(const Json& request, Context& ctx);

// The same for one request line (`answer_line`).
std::string answer_line_text(const std::string& line, Context& ctx);

// Reads request lines until end of input, writing one reply line for each,
// in order, flushed as it is written.
void serve_lines(std::istream& in, std::ostream& out, Context& ctx);

}  // namespace tarnwick::bridge
