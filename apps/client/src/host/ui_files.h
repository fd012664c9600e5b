// The UI files the loopback server hands out: the set built into the program
// from apps/client/ui/dist, or a folder given with --ui-dir while
// developing. Both are answered by serve_ui with the same headers and the
// same rules for request paths.
#pragma once

#include <boost/beast/http.hpp>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::host {

// One file of a fixed set: its path below the UI folder ('/'-separated, no
// leading '/') and its bytes.
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

class UiFiles {
 public:
  // No files at all.
  UiFiles() = default;
  // A fixed set of files, kept by reference; `built_from` names the folder
  // they came from, for messages.
  static UiFiles from_table(std::span<const EmbeddedFile> files, std::string built_from);
  // The files of `folder`, read on every request.
  static UiFiles from_folder(std::filesystem::path folder);

  // The bytes of `path` (relative, '/'-separated), or nullopt when there is
  // no such file. `path` must already have passed ui_path().
  std::optional<std::string> read(const std::string& path) const;

  // Empty when the set has an index.html; otherwise a sentence for the
  // person starting the program saying what is missing and how to fix it.
  std::string problem() const;

 private:
  bool from_folder_ = false;
  std::span<const EmbeddedFile> table_;
  std::filesystem::path folder_;
};

// The set built into this program. Defined by the source the build
// generates from apps/client/ui/dist (cmake/embed_ui.cmake); empty when the
// UI had not been built when the program was.
UiFiles built_in_ui_files();

// The file a request target names, relative to the UI folder: the query and
// fragment are dropped, "/" and any path ending in "/" mean its
// index.html. nullopt for anything that could leave the folder or be read
// two ways: no leading '/', an empty, "." or ".." segment, a backslash, a
// NUL or a percent escape.
std::optional<std::string> ui_path(std::string_view target);

// The MIME type sent for `path`, from its extension.
std::string_view mime_type(std::string_view path);

// The answer to a GET or HEAD of the UI: the file with its type, the
// content policy `csp`, nosniff, no-cache and no-referrer; paths without an
// extension that name no file get index.html (routes of the page). 404 for
// an unknown or refused path (its text says so when the set has no UI at
// all), 405 for other methods.
boost::beast::http::response<boost::beast::http::string_body> serve_ui(
    const UiFiles& files, const boost::beast::http::request<boost::beast::http::string_body>& request,
    const std::string& csp);

// A short plain-text answer that closes the connection.
boost::beast::http::response<boost::beast::http::string_body> plain_response(boost::beast::http::status status,
                                                                             unsigned version, std::string text);

}  // namespace tarnwick::host
