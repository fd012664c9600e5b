/*
 * Checks how a UI file set answers requests, mostly by building a request in ask, passing it to
 * serve_ui and comparing the whole response. The fixture offers one small UI both as a table and
 * as a folder, and its tests loop over the two so that they must answer alike. Separate tests look
 * at sets with no UI, at the files built into the program, and at the program itself run with a
 * bad --ui-dir. refused_targets is shared, so the fixture and the built-in files face the same
 * hostile paths.
 */
#include "host/ui_files.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <fstream>
#include <functional>
#include <regex>
#include <set>

#include "test_support.h"

namespace tarnwick::host {
namespace {

namespace http = boost::beast::http;

// serve_ui takes the policy from its caller, so expect_file can compare the header with this same
// text.
constexpr const char* kPolicy = "default-src 'self'";

// The 11 is Beast's number for HTTP/1.1. No socket is involved: the response is the one serve_ui
// returns, before anything is sent.
http::response<http::string_body> ask(const UiFiles& files, const std::string& target,
                                      http::verb method = http::verb::get) {
  http::request<http::string_body> request(method, target, 11);
  return serve_ui(files, request, kPolicy);
}

// Name may be an http::field or a plain string, since Beast looks headers up by either. An absent
// header reads as an empty string, so a missing one shows up as a failed comparison.
template <typename Name>
std::string header(const http::response<http::string_body>& res, Name name) {
  const auto value = res[name];
  return {value.data(), value.size()};
}

// Every file the page gets carries the same headers.
void expect_file(const http::response<http::string_body>& res, std::string_view type, const std::string& body) {
  // These are EXPECT checks, so one wrong header does not hide the others. For a HEAD answer the
  // caller passes an empty body.
  EXPECT_EQ(res.result(), http::status::ok);
  EXPECT_EQ(header(res, http::field::content_type), type);
  EXPECT_EQ(header(res, "Content-Security-Policy"), kPolicy);
  EXPECT_EQ(header(res, http::field::cache_control), "no-cache");
  EXPECT_EQ(header(res, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(header(res, "Referrer-Policy"), "no-referrer");
  EXPECT_EQ(res.body(), body);
}

// Targets that try to leave the UI folder or name a file in a second way.
// Each would reach `secret.txt` beside the folder, or the index by another
// spelling, if it were let through.
std::vector<std::string> refused_targets(const std::filesystem::path& secret) {
  // The list mixes plain and percent-encoded "..", backslashes, empty segments and targets with no
  // leading '/', so each rule of ui_path has a target that breaks it. The percent-encoded ones
  // must be refused as they stand, not decoded first.
  return {
      "/../secret.txt",
      "/assets/../../secret.txt",
      "/assets/../index.html",
      "/./index.html",
      "/%2e%2e/secret.txt",
      "/assets%2F..%2F..%2Fsecret.txt",
      "/assets\\..\\..\\secret.txt",
      "/assets//app.js",
      // Would be an absolute path once the leading '/' is cut.
      "/" + secret.string(),
      "//etc/passwd",
      "/..",
      "index.html",
      "http://127.0.0.1/index.html",
  };
}

const std::string kIndex = "<!doctype html><title>tarnwick</title><script src=\"/assets/app-1a2b.js\"></script>";
const std::string kScript = "console.log('tarnwick');";
// The length 8 is needed because the literal holds a NUL: without it the string would stop after 4
// bytes. With the 300 NULs added the file has 308 bytes, so code that treats contents as C strings
// or opens files in text mode would fail the body comparison.
const std::string kFont = std::string("wOF2\0\x01\xff\x80", 8) + std::string(300, '\0');

// The entries only view the strings above, so they must stay below them in this file: globals of
// one file are initialised from top to bottom. The table has static lifetime, as from_table keeps
// a reference to it.
const EmbeddedFile kFixture[] = {
    {"assets/app-1a2b.js", kScript},
    {"assets/font.woff2", kFont},
    {"index.html", kIndex},
};

// The same small UI as a table and as a folder, with a secret file beside
// the folder that no request may reach.
class UiFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto dist = dir_.path() / "dist";
    std::filesystem::create_directories(dist / "assets");
    // The temporary stream is closed at the end of the statement, so each file is complete on disk
    // before a test asks for it.
    for (const auto& file : kFixture) std::ofstream(dist / file.path, std::ios::binary) << file.data;
    std::ofstream(secret_, std::ios::binary) << "secret";
    sources_.emplace_back("table", UiFiles::from_table(kFixture, dist.string()));
    sources_.emplace_back("folder", UiFiles::from_folder(dist));
  }

  tarnwick::testing::TempDir dir_;
  // Built from dir_, so it must be declared after it; members are initialised in declaration
  // order.
  std::filesystem::path secret_ = dir_.path() / "secret.txt";
  std::vector<std::pair<const char*, UiFiles>> sources_;
};

TEST_F(UiFilesTest, ServesFilesWithTheirTypes) {
  struct Case {
    const char* target;
    std::string_view type;
    const std::string& body;
  };
  // The second target carries a query and a fragment, both dropped before the lookup. The last
  // names no file and has no extension, so it gets the index, not a 404.
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", kIndex},
      {"/index.html?v=2#top", "text/html; charset=utf-8", kIndex},
      {"/assets/app-1a2b.js", "text/javascript; charset=utf-8", kScript},
      {"/assets/font.woff2", "font/woff2", kFont},
      // A route of the page, reloaded: the page handles it.
      {"/settings/identity", "text/html; charset=utf-8", kIndex},
  };
  for (const auto& [name, files] : sources_) {
    EXPECT_EQ(files.problem(), "") << name;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + " " + c.target);
      expect_file(ask(files, c.target), c.type, c.body);
    }
  }
}

TEST_F(UiFilesTest, RefusesUnknownAndEscapingPaths) {
  std::vector<std::string> targets = refused_targets(secret_);
  // These are well formed but name no file. The first two have an extension, so they do not fall
  // back to the index. The last two end in '/', so they mean an index.html in a folder that does
  // not exist, such as sub/index.html.
  targets.insert(targets.end(), {"/assets/missing.js", "/favicon.ico", "/assets/app-1a2b.js/", "/sub/"});
  for (const auto& [name, files] : sources_) {
    for (const auto& target : targets) {
      const auto res = ask(files, target);
      EXPECT_EQ(res.result(), http::status::not_found) << name << " " << target;
      // The refused and the merely unknown share one text, so the answer does not tell which rule
      // applied.
      EXPECT_EQ(res.body(), "Not Found\n") << name << " " << target;
      EXPECT_FALSE(res.keep_alive());
    }
  }
}

TEST_F(UiFilesTest, HeadSendsTheHeadersOnlyAndOtherMethodsAreRefused) {
  for (const auto& [name, files] : sources_) {
    auto head = ask(files, "/assets/app-1a2b.js", http::verb::head);
    expect_file(head, "text/javascript; charset=utf-8", "");
    // The body is empty, yet the length must be that of the file a GET would return: 24 bytes for
    // kScript.
    EXPECT_EQ(header(head, http::field::content_length), std::to_string(kScript.size())) << name;
    for (const auto method : {http::verb::post, http::verb::put, http::verb::delete_}) {
      EXPECT_EQ(ask(files, "/", method).result(), http::status::method_not_allowed) << name;
    }
  }
}

TEST_F(UiFilesTest, AMissingUiIsExplainedAtStartAndOnThePage) {
  const auto empty_folder = dir_.path() / "empty";
  std::filesystem::create_directories(empty_folder);
  struct Case {
    const char* name;
    UiFiles files;
    std::string problem;
  };
  const Case cases[] = {
      {"program built without the UI", UiFiles::from_table({}, "/src/ui/dist"),
       "this build of tarnwick carries no UI files: /src/ui/dist/index.html did not exist when it was built. Build "
       "the UI and then the program (make build), or start it with --ui-dir <folder of the built UI>"},
      {"folder without index.html", UiFiles::from_folder(empty_folder),
       "--ui-dir " + empty_folder.string() +
           " has no index.html: build the UI there (make ui) or point --ui-dir at the built UI files"},
      {"folder that does not exist", UiFiles::from_folder(dir_.path() / "absent"),
       "--ui-dir " + (dir_.path() / "absent").string() +
           " has no index.html: build the UI there (make ui) or point --ui-dir at the built UI files"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.files.problem(), c.problem) << c.name;
    // With no index to fall back on, both the page and an asset get the problem text plus a
    // newline in place of "Not Found".
    for (const char* target : {"/", "/assets/app.js"}) {
      const auto res = ask(c.files, target);
      EXPECT_EQ(res.result(), http::status::not_found) << c.name;
      EXPECT_EQ(res.body(), c.problem + "\n") << c.name;
    }
  }
}

// The files this program carries: the page, and every script, style sheet
// and font it loads, each with its type.
TEST(BuiltInUiFiles, ServeThePageAndWhatItLoads) {
  const UiFiles files = built_in_ui_files();
  if (!files.problem().empty()) {
    // A developer may build the program before the UI; CI must not pass
    // without having looked at the files.
    if (std::getenv("CI") != nullptr) FAIL() << files.problem();
    GTEST_SKIP() << files.problem();
  }

  const auto index = ask(files, "/");
  ASSERT_EQ(index.result(), http::status::ok);
  // The body is compared with itself because the real page is not known here; what this checks is
  // the status and the headers.
  expect_file(index, "text/html; charset=utf-8", index.body());
  EXPECT_NE(index.body().find("<title>tarnwick</title>"), std::string::npos);

  // Collects capture group 1 of each match, the path without its quotes or brackets. The set drops
  // repeats, so an asset named twice is requested once.
  const auto referenced = [](const std::string& text, const std::regex& pattern) {
    std::set<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) found.insert((*it)[1]);
    return found;
  };
  // The "re" delimiter is needed because the pattern itself contains a bracket followed by a
  // quote, which would end a plain raw string.
  const std::regex page_refs(R"re((?:src|href)="(/assets/[^"]+)")re");
  const std::regex css_refs(R"re(url\((/assets/[^)]+)\))re");
  std::set<std::string> seen_types;
  std::set<std::string> assets = referenced(index.body(), page_refs);
  ASSERT_FALSE(assets.empty()) << index.body();
  // Walks a fresh set of the page's references, because merge adds to assets inside the loop. Only
  // style sheets named by the page are searched; for example url(/assets/a.woff2) in one adds
  // /assets/a.woff2.
  for (const auto& style : referenced(index.body(), page_refs)) {
    if (style.ends_with(".css")) assets.merge(referenced(ask(files, style).body(), css_refs));
  }
  for (const auto& asset : assets) {
    SCOPED_TRACE(asset);
    const auto res = ask(files, asset);
    expect_file(res, mime_type(asset), res.body());
    // Needed since the line above compares the body with itself and would accept an empty file.
    EXPECT_FALSE(res.body().empty());
    seen_types.insert(std::string(mime_type(asset)));
  }
  EXPECT_TRUE(seen_types.count("text/javascript; charset=utf-8")) << "the page loads no script";

  for (const auto& target : refused_targets("/etc/passwd")) {
    EXPECT_EQ(ask(files, target).result(), http::status::not_found) << target;
  }
  EXPECT_EQ(ask(files, "/assets/index-00000000.js").result(), http::status::not_found);
}

// --ui-dir is a person's input: a folder without a UI stops the program
// before it sets anything up.
TEST(UiDirOption, AFolderWithoutAUiIsRefused) {
  tarnwick::testing::TempDir dir;
  // The folder is deliberately never created, so the program meets a path that does not exist.
  const auto folder = dir.path() / "dist";
  const auto run = tarnwick::testing::run_binary({"--no-window", "--port", "0", "--ui-dir", folder.string()}, "",
                                                 {{"TARNWICK_DATA_DIR", (dir.path() / "data").string()}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "tarnwick: --ui-dir " + folder.string() +
                         " has no index.html: build the UI there (make ui) or point --ui-dir at the built UI files\n");
  EXPECT_EQ(run.out, "");
  // The data folder was pointed into the temporary directory so that its absence can show the
  // program stopped before creating it.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));
}

}  // namespace
}  // namespace tarnwick::host
