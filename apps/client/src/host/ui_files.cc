/*
 * Turns a request target into a UI file and an HTTP response. serve_ui() checks the method, has
 * ui_path() reduce the target to a relative path, and fetches the content with UiFiles::read(),
 * from either a built-in table or a folder on disk. The path check belongs to ui_path(): read()
 * joins what it is given to the folder without looking at it again.
 */
#include "host/ui_files.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tarnwick::host {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kIndex = "index.html";

// Looks at the last segment only: "v1.2/page" has no extension, "app.js" has one.
bool has_extension(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  return name.find('.') != std::string_view::npos;
}

}  // namespace

// table_ is a span, so the entries must outlive the UiFiles. In this mode folder_ serves only for
// the message in problem().
UiFiles UiFiles::from_table(std::span<const EmbeddedFile> files, std::string built_from) {
  UiFiles ui;
  ui.table_ = files;
  ui.folder_ = std::move(built_from);
  return ui;
}

UiFiles UiFiles::from_folder(std::filesystem::path folder) {
  UiFiles ui;
  ui.from_folder_ = true;
  ui.folder_ = std::move(folder);
  return ui;
}

std::optional<std::string> UiFiles::read(const std::string& path) const {
  if (!from_folder_) {
    const auto it = std::find_if(table_.begin(), table_.end(), [&](const EmbeddedFile& f) { return f.path == path; });
    if (it == table_.end()) return std::nullopt;
    return std::string(it->data);
  }
  const auto full = folder_ / path;
  std::error_code ec;
  // The error_code overload reports a missing or unreadable path as false instead of throwing.
  if (!std::filesystem::is_regular_file(full, ec)) return std::nullopt;
  std::ifstream in(full, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An empty result means that index.html is present. Otherwise the text tells the user what to do,
// and serve_ui() sends it as the body of a 404.
std::string UiFiles::problem() const {
  if (from_folder_) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(folder_ / kIndex, ec)) return {};
    return "--ui-dir " + folder_.string() +
           " has no index.html: build the UI there (make ui) or point --ui-dir at the built UI files";
  }
  if (std::any_of(table_.begin(), table_.end(), [](const EmbeddedFile& f) { return f.path == kIndex; })) return {};
  return "this build of tarnwick carries no UI files: " + (folder_ / kIndex).string() +
         " did not exist when it was built. Build the UI and then the program (make build), or start it with "
         "--ui-dir <folder of the built UI>";
}

std::optional<std::string> ui_path(std::string_view target) {
  // Query and fragment are cut first: "/sub/?x=1" becomes "/sub/" and ends up as "sub/index.html".
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (path.empty() || path.front() != '/') return std::nullopt;
  // A percent sign is refused rather than decoded, so "%2e%2e" cannot pass the segment test below
  // as something other than "..". The explicit length 3 is needed because the set contains a NUL,
  // which would otherwise end it early.
  if (path.find_first_of(std::string_view("\\%\0", 3)) != std::string_view::npos) return std::nullopt;
  path.remove_prefix(1);
  std::string out;
  // Every segment but the last must name a folder; the last may be empty
  // ("/", "/sub/").
  for (;;) {
    const auto slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (segment == "." || segment == "..") return std::nullopt;
    if (slash == std::string_view::npos) {
      out += segment.empty() ? kIndex : segment;
      return out;
    }
    // Refuses "//" anywhere. This also keeps the result from starting with a slash, which would
    // make folder_ / path drop the folder.
    if (segment.empty()) return std::nullopt;
    out.append(segment).push_back('/');
    path.remove_prefix(slash + 1);
  }
}

std::string_view mime_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".mp3", "audio/mpeg"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  };
  const std::string_view name = path.substr(path.rfind('/') + 1);
  const auto dot = name.rfind('.');
  // A leading dot does not start an extension, so a file named ".html" gets the fallback type. The
  // comparison is case-sensitive: ".PNG" gets the fallback too.
  if (dot != std::string_view::npos && dot != 0) {
    const std::string_view ext = name.substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (ext == e) return type;
    }
  }
  return "application/octet-stream";
}

http::response<http::string_body> plain_response(http::status status, unsigned version, std::string text) {
  http::response<http::string_body> res(status, version);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  // Refusals and errors end the connection: the session shuts down its sending side after a reply
  // without keep-alive.
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

http::response<http::string_body> serve_ui(const UiFiles& files, const http::request<http::string_body>& request,
                                           const std::string& csp) {
  const auto refuse = [&](http::status status) {
    std::string text = std::string(http::obsolete_reason(status)) + "\n";
    if (status == http::status::not_found) {
      if (const auto problem = files.problem(); !problem.empty()) text = problem + "\n";
    }
    return plain_response(status, request.version(), std::move(text));
  };
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    return refuse(http::status::method_not_allowed);
  }
  auto path = ui_path({request.target().data(), request.target().size()});
  if (!path) return refuse(http::status::not_found);
  auto content = files.read(*path);
  // A path without an extension is taken as a page route inside the UI: "/chat/5" gets index.html,
  // while a missing "/app.js" stays a 404. path is replaced as well, so that the content type
  // below is that of index.html.
  if (!content && !has_extension(*path)) {
    path = std::string(kIndex);
    content = files.read(*path);
  }
  if (!content) return refuse(http::status::not_found);

  http::response<http::string_body> res(http::status::ok, request.version());
  res.set(http::field::content_type, std::string(mime_type(*path)));
  res.set("Content-Security-Policy", csp);
  res.set(http::field::cache_control, "no-cache");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.body() = std::move(*content);
  res.keep_alive(request.keep_alive());
  res.prepare_payload();
  // Cleared only after prepare_payload(), so that HEAD reports the same length as GET.
  if (request.method() == http::verb::head) res.body().clear();
  return res;
}

}  // namespace tarnwick::host
