/*
 * Tests the updater at three depths: version ordering and configuration as plain functions, check
 * and install against a local feed server, and a copy of the built program driven over its bridge.
 * The fixtures pair a folder holding one program file with a key made for the test and a server
 * whose routes are filled in before the update runs. Results are judged by the answer, the bytes
 * of the program file and the listing of its folder, where a leftover temporary file would show.
 * The last test takes its key and release from the signing tool and the release script instead.
 */
#include "host/updater.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "host/plugins.h"
#include "host/test_program.h"
#include "host/test_signer.h"
#include "test_support.h"

extern char** environ;

namespace tarnwick::host {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using tarnwick::testing::Bridge;
using tarnwick::testing::Program;
using testing::base64;
using testing::make_key;
using testing::public_key_file;
using testing::release_signature;
using testing::signature_file;
using testing::TestKey;

// A plain HTTP server on 127.0.0.1 answering from a table of paths; one
// request per connection, served on its own thread.
class FeedServer {
 public:
  // Filled in order as {status, body, location}; the Location header is sent only when location is
  // not empty, as for redirects.
  struct Route {
    unsigned status = 200;
    std::string body;
    std::string location;
  };

  // Port 0 lets the system pick a free port, which url() reads back. The first accept is queued
  // before the thread starts, because run() returns at once when there is no work.
  FeedServer() : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;
  ~FeedServer() {
    // stop() makes run() return, so the join can finish; the thread must be gone before the
    // members it uses are destroyed.
    io_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  // Replaces an earlier answer for the same path. The lock is needed because tests change routes
  // while the server thread is running.
  void route(const std::string& path, Route route) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(route);
  }

 private:
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      // The connection is served to its end before the next accept, so requests are answered one
      // at a time and the socket closes when this handler returns.
      serve(socket);
      accept();
    });
  }

  void serve(tcp::socket& socket) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    // The answer for a path without a route. A known route is copied under the lock, so sending
    // the answer does not hold up route().
    Route found{404, "not found", ""};
    {
      std::lock_guard lock(mu_);
      if (const auto it = routes_.find(std::string(request.target())); it != routes_.end()) found = it->second;
    }
    http::response<http::string_body> response{static_cast<http::status>(found.status), 11};
    if (!found.location.empty()) response.set(http::field::location, found.location);
    response.body() = found.body;
    response.prepare_payload();
    http::write(socket, response, ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  net::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Route> routes_;
};

std::string read_file(const std::filesystem::path& path) {
  // A missing file reads as empty text, so a comparison with expected contents fails instead of
  // throwing.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::set<std::string> listing(const std::filesystem::path& folder) {
  std::set<std::string> names;
  // Hidden names are included, so the updater's temporary files, which start with a dot, would
  // appear here.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// The build is listed under this platform's key, and the notes and date are fixed texts that the
// tests expect back.
Json feed(const std::string& version, const std::string& url, const std::string& signature) {
  Json build = Json::object();
  build["url"] = url;
  build["signature"] = signature;
  Json platforms = Json::object();
  platforms[current_platform()] = build;
  Json document = Json::object();
  document["version"] = version;
  document["notes"] = "Faster start-up.";
  document["pub_date"] = "2025-06-01T12:00:00Z";
  document["platforms"] = platforms;
  return document;
}

// A program file in a folder of its own, a signing key and a feed server.
class UpdaterTest : public ::testing::Test {
 protected:
  static constexpr const char* kOld = "old program";
  // Differs from the 0600 that mkostemp gives, so an install that did not copy the mode would be
  // noticed.
  static constexpr mode_t kMode = 0750;

  void SetUp() override {
    target_ = dir_.path() / "tarnwick";
    std::ofstream(target_, std::ios::binary) << kOld;
    ASSERT_EQ(::chmod(target_.c_str(), kMode), 0);
  }

  UpdaterConfig config() const {
    UpdaterConfig config;
    // The trailing slash exercises the trimming in latest_release: the server matches paths
    // exactly, so a doubled slash would get 404.
    config.base_url = server_.url() + "/";
    config.public_key = base64(public_key_file(key_));
    config.target = target_;
    config.current_version = "1.0.0";
    return config;
  }

  // Publishes `file` as release `version`, signed as given.
  void publish(const std::string& version, const std::string& file, const std::string& signature) {
    // The signature is taken as it comes, not checked against the file, so a test can publish a
    // mismatched pair.
    server_.route("/releases/latest.json",
                  {200, feed(version, server_.url() + "/files/tarnwick", signature).dump(), ""});
    server_.route("/files/tarnwick", {200, file, ""});
  }

  void expect_untouched() const {
    EXPECT_EQ(read_file(target_), kOld);
    EXPECT_EQ(listing(dir_.path()), std::set<std::string>{"tarnwick"});
  }

  tarnwick::testing::TempDir dir_;
  std::filesystem::path target_;
  TestKey key_ = make_key();
  FeedServer server_;
};

TEST(UpdaterVersions, Compares) {
  // Each pair is compared both ways and must give exactly -1, 0 or 1. The 20-digit pair does not
  // fit in 64 bits, so it passes only because numbers are compared as text; 0.4.10 against 0.4.9
  // shows that length counts before digits.
  const std::tuple<const char*, const char*, int> cases[] = {
      {"1.0.0", "1.0.0", 0},
      {"1.0.1", "1.0.0", 1},
      {"1.1.0", "1.0.9", 1},
      {"2.0.0", "1.99.99", 1},
      {"0.4.10", "0.4.9", 1},
      {"10.0.0", "9.0.0", 1},
      {"v1.2.3", "1.2.3", 0},
      {"1.2.3+build.7", "1.2.3", 0},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0-rc.1", "0.9.9", 1},
      {"99999999999999999999.0.0", "99999999999999999998.0.0", 1},
  };
  for (const auto& [a, b, expected] : cases) {
    auto forward = compare_versions(a, b);
    auto backward = compare_versions(b, a);
    ASSERT_TRUE(forward.ok() && backward.ok()) << a << " " << b;
    EXPECT_EQ(*forward, expected) << a << " vs " << b;
    EXPECT_EQ(*backward, -expected) << b << " vs " << a;
  }
}

TEST(UpdaterVersions, RefusesInvalidVersions) {
  // Some of these traced: "1.2.3-" has one empty identifier, "1.2.3-01" a leading zero, and
  // "-1.2.3" leaves an empty core before its dash. Only a lower-case v is stripped, so "V1.2.3"
  // fails on its first number.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "1.2.3-01",
                          "1.2.3+", "1.2.3-a_b", " 1.2.3", "V1.2.3", "-1.2.3"}) {
    auto result = compare_versions(bad, "1.0.0");
    ASSERT_FALSE(result.ok()) << bad;
    EXPECT_EQ(result.error(), "invalid version: " + std::string(bad));
  }
}

TEST(UpdaterConfiguration, EnvironmentOverridesTheBuild) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* url;
    const char* key;
  };
  // The last case has both variables set but empty, which must count as not set.
  const Case cases[] = {
      {{}, "https://build.example", "buildkey"},
      {{{kUpdateUrlVariable, "http://127.0.0.1:9"}}, "http://127.0.0.1:9", "buildkey"},
      {{{kUpdateKeyVariable, "envkey"}}, "https://build.example", "envkey"},
      {{{kUpdateUrlVariable, ""}, {kUpdateKeyVariable, ""}}, "https://build.example", "buildkey"},
  };
  for (const auto& c : cases) {
    const auto config =
        updater_config("https://build.example", "buildkey", [&](const char* name) -> std::optional<std::string> {
          const auto it = c.env.find(name);
          if (it == c.env.end()) return std::nullopt;
          return it->second;
        });
    EXPECT_EQ(config.base_url, c.url);
    EXPECT_EQ(config.public_key, c.key);
    EXPECT_TRUE(config.target.empty());
  }
}

TEST_F(UpdaterTest, WithoutAKeyUpdatesAreNotConfigured) {
  UpdaterConfig unconfigured = config();
  // The base URL stays set, so the missing key alone must disable both calls.
  unconfigured.public_key.clear();
  const Updater updater(unconfigured);
  const auto checked = updater.check();
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), "updates are not configured in this build");
  const auto installed = updater.install();
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "updates are not configured in this build");
  expect_untouched();
}

TEST_F(UpdaterTest, CheckOffersOnlyNewerReleases) {
  // 2.0.0-rc.1 is newer than the running 1.0.0 because its major number decides first; 1.0.0-rc.1
  // is older, since a pre-release comes before its release.
  const std::pair<const char*, bool> cases[] = {
      {"1.0.1", true}, {"2.0.0-rc.1", true}, {"1.0.0", false}, {"0.9.9", false}, {"1.0.0-rc.1", false},
  };
  // One Updater serves all the rounds, so a changed feed must be seen on the next check.
  const Updater updater(config());
  for (const auto& [version, offered] : cases) {
    publish(version, "new", release_signature(key_, "new", version));
    auto result = updater.check();
    ASSERT_TRUE(result.ok()) << version << ": " << result.error();
    if (!offered) {
      EXPECT_TRUE(result->is_null()) << version;
      continue;
    }
    // Comparing the whole dump also rules out extra members in the offer.
    EXPECT_EQ(result->dump(),
              Json({{"version", version}, {"notes", "Faster start-up."}, {"date", "2025-06-01T12:00:00Z"}}).dump());
  }
}

TEST_F(UpdaterTest, InstallsAVerifiedRelease) {
  const std::string file = "new program\n" + std::string(100000, '\x7f');
  for (const bool prehashed : {true, false}) {
    for (const bool as_base64 : {true, false}) {
      SCOPED_TRACE(std::string(prehashed ? "ED" : "Ed") + (as_base64 ? " base64" : " text"));
      // Puts the old contents back after the previous round. Truncating keeps the file's mode, so
      // kMode is still what the install has to carry over.
      std::ofstream(target_, std::ios::binary | std::ios::trunc) << kOld;
      const std::string sig = release_signature(key_, file, "1.1.0", prehashed);
      publish("1.1.0", file, as_base64 ? base64(sig) : sig);
      const auto installed = Updater(config()).install();
      ASSERT_TRUE(installed.ok()) << installed.error();
      EXPECT_EQ(read_file(target_), file);
      struct stat info {};
      ASSERT_EQ(::stat(target_.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, kMode);
      EXPECT_EQ(listing(dir_.path()), std::set<std::string>{"tarnwick"});
    }
  }
}

TEST_F(UpdaterTest, RefusedReleasesChangeNothing) {
  const std::string file = "new program";
  const TestKey other = make_key();
  struct Case {
    const char* name;
    std::function<void()> set_up;
    // nullptr when the loop checks only that the install fails.
    const char* error;
  };
  // The cases run one after another against the same server, so a route stays until a later case
  // replaces it. The two version cases carry a good signature of the file, but its trusted comment
  // names 1.0.1 or no version while the feed says 1.1.0.
  const Case cases[] = {
      {"file changed after signing",
       [&] { publish("1.1.0", file + "!", release_signature(key_, file, "1.1.0", true)); },
       "update refused: signature verification failed"},
      {"legacy signature, file changed",
       [&] { publish("1.1.0", "x" + file, release_signature(key_, file, "1.1.0", false)); },
       "update refused: signature verification failed"},
      {"signed by another key", [&] { publish("1.1.0", file, release_signature(other, file, "1.1.0", true)); },
       "update refused: signature key id does not match the update key"},
      {"signature naming an older version", [&] { publish("1.1.0", file, release_signature(key_, file, "1.0.1")); },
       "update refused: the signature does not name version 1.1.0"},
      {"signature naming no version", [&] { publish("1.1.0", file, signature_file(key_, file, true)); },
       "update refused: the signature does not name version 1.1.0"},
      {"garbled signature", [&] { publish("1.1.0", file, "untrusted comment: x\nnot a signature\n"); },
       "update refused: invalid signature: expected four lines"},
      {"not newer", [&] { publish("1.0.0", file, release_signature(key_, file, "1.0.0", true)); },
       "no newer release to install"},
      {"file missing",
       [&] {
         // The release is good up to here; taking the file away makes the install fail at the
         // download, after the signature has been parsed.
         publish("1.1.0", file, release_signature(key_, file, "1.1.0", true));
         server_.route("/files/tarnwick", {404, "gone", ""});
       },
       nullptr},
      {"download over plain http elsewhere",
       [&] {
         // The feed still comes from loopback; only the download link points elsewhere, so fetch
         // must apply its host rule to that link too.
         server_.route(
             "/releases/latest.json",
             {200, feed("1.1.0", "http://192.0.2.1/tarnwick", release_signature(key_, file, "1.1.0", true)).dump(),
              ""});
       },
       "update download failed: http://192.0.2.1/tarnwick: plain http is allowed only to the loopback host"},
      {"no build for this platform",
       [&] {
         Json document = feed("1.1.0", server_.url() + "/files/tarnwick", release_signature(key_, file, "1.1.0", true));
         // Moves the same good build under another platform's name, so the lookup for this
         // platform finds nothing.
         document["platforms"] = Json::object({{"plan9-mips", document["platforms"][current_platform()]}});
         server_.route("/releases/latest.json", {200, document.dump(), ""});
       },
       nullptr},
      {"feed not JSON",
       [&] {
         server_.route("/releases/latest.json", {200, "<html>", ""});
       },
       "update check failed: the feed is not a JSON object"},
      {"feed too large",
       [&] {
         // One byte over the limit. Being only spaces, the text would fail as JSON anyway, so the
         // error's wording is checked after the loop.
         server_.route("/releases/latest.json", {200, std::string(kMaxManifestBytes + 1, ' '), ""});
       },
       nullptr},
  };
  for (const auto& c : cases) {
    c.set_up();
    const auto installed = Updater(config()).install();
    ASSERT_FALSE(installed.ok()) << c.name;
    if (c.error != nullptr) {
      EXPECT_EQ(installed.error(), c.error) << c.name;
    }
    // Checked after each case, so a change is blamed on the case that caused it.
    expect_untouched();
  }
  // The cases without a fixed text name their cause.
  server_.route("/releases/latest.json", {200, std::string(kMaxManifestBytes + 1, ' '), ""});
  EXPECT_NE(Updater(config()).check().error().find("larger than 1048576 bytes"), std::string::npos);
  publish("1.1.0", file, release_signature(key_, file, "1.1.0", true));
  server_.route("/files/tarnwick", {404, "gone", ""});
  EXPECT_NE(Updater(config()).install().error().find("update download failed: " + server_.url() +
                                                     "/files/tarnwick: HTTP status 404"),
            std::string::npos);
}

TEST_F(UpdaterTest, FollowsAtMostFiveRedirects) {
  const std::string file = "new program";
  publish("1.1.0", file, release_signature(key_, file, "1.1.0", true));
  const std::string feed_body =
      feed("1.1.0", server_.url() + "/files/tarnwick", release_signature(key_, file, "1.1.0", true)).dump();
  // /releases/latest.json -> /hop/1 -> ... -> /hop/N, alternating absolute
  // and relative locations.
  for (const int hops : {5, 6}) {
    // The feed path itself is the first redirect. With 5 hops, /hop/1 to /hop/4 redirect again and
    // /hop/5 answers: five redirects, which pass. With 6 there is one more, and the check must
    // fail.
    server_.route("/releases/latest.json", {302, "", "/hop/1"});
    for (int i = 1; i < hops; ++i) {
      // An odd hop gives just the next number, which resolves against its own path: "2" from
      // /hop/1 means /hop/2. An even hop gives the full URL.
      const std::string next = i % 2 == 0 ? server_.url() + "/hop/" + std::to_string(i + 1) : std::to_string(i + 1);
      server_.route("/hop/" + std::to_string(i), {307, "", next});
    }
    server_.route("/hop/" + std::to_string(hops), {200, feed_body, ""});
    const auto checked = Updater(config()).check();
    if (hops == 5) {
      ASSERT_TRUE(checked.ok()) << checked.error();
      EXPECT_EQ((*checked)["version"], "1.1.0");
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_NE(checked.error().find("too many redirects"), std::string::npos) << checked.error();
    }
  }
}

TEST_F(UpdaterTest, FailedStepsLeaveNoTemporaryFile) {
  struct Case {
    const char* name;
    InstallOps ops;
    const char* error_start;
  };
  InstallOps failing_rename = InstallOps::system();
  // The failing calls set errno as the real ones do, because replace_file puts its text in the
  // error.
  failing_rename.rename = [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  };
  InstallOps failing_sync = InstallOps::system();
  failing_sync.fsync = [](int) {
    errno = EIO;
    return -1;
  };
  // The sync fails while the temporary file is still open, the rename after it was closed; either
  // way the file must be removed.
  const Case cases[] = {
      {"rename", failing_rename, "renaming over "},
      {"fsync", failing_sync, "syncing "},
  };
  for (const auto& c : cases) {
    const auto replaced = replace_file(target_, "new program", c.ops);
    ASSERT_FALSE(replaced.ok()) << c.name;
    EXPECT_EQ(replaced.error().rfind(c.error_start, 0), 0U) << replaced.error();
    expect_untouched();
  }
  // A missing target fails at stat, before a temporary file is created.
  const auto missing = replace_file(dir_.path() / "absent", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(listing(dir_.path()), std::set<std::string>{"tarnwick"});
}

// The bridge side: the page checks, installs, and then asks for a relaunch.
TEST_F(UpdaterTest, PluginCommandsCheckAndInstall) {
  const std::string file = "new program";
  publish("1.1.0", file, release_signature(key_, file, "1.1.0", true));
  PluginConfig plugin_config;
  plugin_config.updater = config();
  Plugins plugins(std::move(plugin_config));

  // An answer repeats the request's id and carries either a result or an error; a successful
  // install has a null result.
  const Json checked = plugins.answer({{"id", 1}, {"command", "plugin:updater.check"}, {"args", Json::object()}});
  EXPECT_EQ(checked["id"], 1);
  EXPECT_EQ(checked["result"]["version"], "1.1.0");
  const Json installed = plugins.answer({{"id", 2}, {"command", "plugin:updater.install"}, {"args", Json::object()}});
  EXPECT_EQ(installed.dump(), Json({{"id", 2}, {"result", nullptr}}).dump());
  EXPECT_EQ(read_file(target_), file);

  // Left at its defaults, the configuration has no update key, so the plugin must pass on the
  // updater's own error text.
  PluginConfig bare;
  Plugins unconfigured(std::move(bare));
  const Json refused = unconfigured.answer({{"id", 3}, {"command", "plugin:updater.check"}});
  EXPECT_EQ(refused.dump(), Json({{"id", 3}, {"error", "updates are not configured in this build"}}).dump());
}

// --- the real program ---

bool same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream left(a, std::ios::binary);
  std::ifstream right(b, std::ios::binary);
  std::vector<char> x(1 << 20);
  std::vector<char> y(1 << 20);
  while (left && right) {
    left.read(x.data(), static_cast<std::streamsize>(x.size()));
    right.read(y.data(), static_cast<std::streamsize>(y.size()));
    // A short last piece compares only the bytes just read; the rest of the buffer may be left
    // from the piece before.
    if (left.gcount() != right.gcount() || !std::equal(x.begin(), x.begin() + left.gcount(), y.begin())) return false;
  }
  // Both must have reached their end. A file that could not be opened has failed without reaching
  // eof, so it does not count as equal.
  return left.eof() && right.eof();
}

// A copy of the built program alone in a folder, started against a local
// feed server and a key made for the test; its store and logs live
// elsewhere so the program's folder shows whatever an update left behind.
class UpdaterProgramTest : public ::testing::Test {
 protected:
  // Far above the version the program is built with, so the feed's release counts as newer.
  static constexpr const char* kNewer = "1000.0.0";
  // What the program is started with, which a relaunch must pass on.
  // Nothing leaves loopback: the relay is a closed local port, the IP lookup
  // is off.
  using Args = std::vector<std::string>;
  // The order matters: TheRelaunchBindsTheSameFixedPort replaces element 2, the value of --port.
  // Port 0 lets the system choose.
  const Args args_{"--no-window", "--port", "0", "--relay", "ws://127.0.0.1:9/", "--ip-geo-endpoint", ""};

  void SetUp() override {
    program_file_ = program_dir_.path() / "tarnwick";
    // The test works on a copy, since an install replaces the file the program was started from.
    std::filesystem::copy_file(TARNWICK_BINARY, program_file_);
    ASSERT_EQ(::chmod(program_file_.c_str(), 0755), 0);
  }

  void publish(const std::string& file, const std::string& signature) {
    server_.route("/releases/latest.json",
                  {200, feed(kNewer, server_.url() + "/files/tarnwick", signature).dump(), ""});
    server_.route("/files/tarnwick", {200, file, ""});
  }

  // Starts the program and opens the bridge to it.
  void start() { start_with(args_); }
  void start_with(const Args& args) {
    // The environment points the program at the local feed and the test's key. public_key_ is read
    // here, so a test that changes it must do so before starting.
    program_ = std::make_unique<Program>(program_file_, args,
                                         std::map<std::string, std::string>{
                                             {"TARNWICK_DATA_DIR", (data_dir_.path() / "data").string()},
                                             {kUpdateUrlVariable, server_.url()},
                                             {kUpdateKeyVariable, base64(public_key_)},
                                         },
                                         log_dir_.path());
    ASSERT_NO_FATAL_FAILURE(connect(0));
  }
  // Opens the bridge to the program named by the address line after `skip`
  // earlier ones (a relaunch prints a second).
  void connect(std::size_t skip) {
    // Group 1 of the match is the port and group 2 the token; opening the bridge needs both.
    const auto address = program_->wait_for_line(kAddress, skip);
    ASSERT_TRUE(address) << "the program printed no address: " << program_->errors();
    port_ = static_cast<std::uint16_t>(std::stoi((*address)[1]));
    bridge_ = std::make_unique<Bridge>(port_, (*address)[2]);
  }

  const std::regex kAddress{R"(http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64}))"};
  std::uint16_t port_ = 0;

  tarnwick::testing::TempDir program_dir_;
  tarnwick::testing::TempDir data_dir_;
  tarnwick::testing::TempDir log_dir_;
  std::filesystem::path program_file_;
  // Kept outside the program's folder, so a release that runs does not disturb the folder listing.
  // log_dir_ must be declared earlier, since it is used here.
  std::filesystem::path marker_ = log_dir_.path() / "release-ran";
  TestKey key_ = make_key();
  // The update key the program is started with.
  std::string public_key_ = public_key_file(key_);
  FeedServer server_;
  std::unique_ptr<Program> program_;
  // Declared after program_, so the bridge is destroyed before the program it talks to.
  std::unique_ptr<Bridge> bridge_;
};

TEST_F(UpdaterProgramTest, AGoodReleaseInstallsAndRelaunches) {
  // The release writes down how it was started.
  const std::string release = "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + marker_.string() + "'\n";
  publish(release, release_signature(key_, release, kNewer));
  ASSERT_NO_FATAL_FAILURE(start());

  EXPECT_EQ(bridge_->call(1, "plugin:updater.check").dump(),
            Json({{"id", 1},
                  {"result", {{"version", kNewer}, {"notes", "Faster start-up."}, {"date", "2025-06-01T12:00:00Z"}}}})
                .dump());
  EXPECT_EQ(bridge_->call(2, "plugin:updater.install").dump(), Json({{"id", 2}, {"result", nullptr}}).dump());
  // The new file is in place although the old program is still running and answering: the rename
  // changed only what the name refers to.
  EXPECT_EQ(read_file(program_file_), release);
  EXPECT_EQ(listing(program_dir_.path()), std::set<std::string>{"tarnwick"});

  bridge_->send(3, "plugin:process.relaunch");
  // The marker is read only after the exit, when the script has finished writing. It must hold the
  // program's path and then each argument on its own line, in order.
  const auto code = program_->wait_exit();
  ASSERT_EQ(code, 0) << program_->errors();
  std::string expected = program_file_.string() + "\n";
  for (const auto& arg : args_) expected += arg + "\n";
  EXPECT_EQ(read_file(marker_), expected) << program_->errors();
}

// After an update the program starts again on the same fixed port: nothing
// it held, its listening socket above all, may survive into the new one.
TEST_F(UpdaterProgramTest, TheRelaunchBindsTheSameFixedPort) {
  // The release starts the real program, with what it was given: the
  // arguments, and any descriptor the old program let through.
  const std::string release = "#!/bin/sh\nexec '" + std::string(TARNWICK_BINARY) + "' \"$@\"\n";
  publish(release, release_signature(key_, release, kNewer));
  std::uint16_t fixed = 0;
  {
    net::io_context io;
    // Binding to port 0 finds a free port; the probe closes at the end of this block so the
    // program can bind it.
    tcp::acceptor probe(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    fixed = probe.local_endpoint().port();
  }
  Args args = args_;
  args[2] = std::to_string(fixed);
  ASSERT_NO_FATAL_FAILURE(start_with(args));
  ASSERT_EQ(port_, fixed);
  EXPECT_EQ(bridge_->call(1, "plugin:updater.install").dump(), Json({{"id", 1}, {"result", nullptr}}).dump());

  bridge_->send(2, "plugin:process.relaunch");
  // Skips the address line of the first start and waits for the one the relaunched program prints.
  ASSERT_NO_FATAL_FAILURE(connect(1));
  EXPECT_EQ(port_, fixed);
  // The script runs the built program, so the version reported is kVersion and not the feed's
  // 1000.0.0.
  EXPECT_EQ(bridge_->call(3, "plugin:app.config")["result"]["version"], kVersion);
  program_->terminate();
  EXPECT_EQ(program_->wait_exit(), 0) << program_->errors();
}

TEST_F(UpdaterProgramTest, ABadSignatureIsRefusedAndNothingChanges) {
  // Running this release would create the marker, so its absence at the end shows the refused file
  // was not started.
  const std::string release = "#!/bin/sh\ntouch '" + marker_.string() + "'\n";
  const TestKey other = make_key();
  struct Case {
    const char* name;
    std::string file;
    std::string signature;
    const char* error;
  };
  // The first case appends a line after signing; the second signs the right bytes with a key the
  // program was not given.
  const Case cases[] = {
      {"file changed after signing", release + "echo changed\n", release_signature(key_, release, kNewer),
       "update refused: signature verification failed"},
      {"signed by another key", release, release_signature(other, release, kNewer),
       "update refused: signature key id does not match the update key"},
  };
  // One running program takes both cases, so it must still answer after a refusal.
  ASSERT_NO_FATAL_FAILURE(start());
  int id = 0;
  for (const auto& c : cases) {
    publish(c.file, c.signature);
    ++id;
    EXPECT_EQ(bridge_->call(id, "plugin:updater.install").dump(), Json({{"id", id}, {"error", c.error}}).dump())
        << c.name;
    EXPECT_TRUE(same_bytes(program_file_, TARNWICK_BINARY)) << c.name;
    EXPECT_EQ(listing(program_dir_.path()), std::set<std::string>{"tarnwick"}) << c.name;
  }
  program_->terminate();
  EXPECT_EQ(program_->wait_exit(), 0) << program_->errors();
  EXPECT_TRUE(same_bytes(program_file_, TARNWICK_BINARY));
  EXPECT_EQ(listing(program_dir_.path()), std::set<std::string>{"tarnwick"});
  EXPECT_FALSE(std::filesystem::exists(marker_));
}

// The checkout this test was built from: the extension's build copy lies in
// its apps/client/extensions folder.
std::filesystem::path source_dir() {
  // Four steps up from the extension file: extensions, client, apps, then the checkout.
  return std::filesystem::path(TARNWICK_EXTENSION_PATH).parent_path().parent_path().parent_path().parent_path();
}

// What scripts/release.sh publishes, signed by minisign's own tool, is an
// update the program accepts and installs.
TEST_F(UpdaterProgramTest, TheReleaseScriptPublishesAnInstallableUpdate) {
  tarnwick::testing::TempDir work;
  const auto keys = work.path();
  const auto out = work.path() / "releases";
  // -W makes a key without a password, so neither this call nor the script stops to ask for one.
  ASSERT_EQ(std::system(
                ("minisign -G -W -p '" + (keys / "pub").string() + "' -s '" + (keys / "sec").string() + "' > /dev/null")
                    .c_str()),
            0)
      << "minisign is missing (scripts/install-deps.sh installs it)";
  const std::string release = "#!/bin/sh\ntouch '" + marker_.string() + "'\n";
  const auto release_file = work.path() / "tarnwick";
  std::ofstream(release_file) << release;
  ASSERT_EQ(::chmod(release_file.c_str(), 0755), 0);
  const std::string command = "'" + (source_dir() / "scripts/release.sh").string() + "' --key '" +
                              (keys / "sec").string() + "' --base-url '" + server_.url() + "/' --version " + kNewer +
                              " --program '" + release_file.string() + "' --notes 'Faster start-up.' --out '" +
                              out.string() + "' > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  // The name the script gives the program file, such as "tarnwick-1000.0.0-linux-x86_64". The
  // route below must match the url in latest.json, or the download gets 404.
  const std::string file = std::string("tarnwick-") + kNewer + "-" + current_platform();
  server_.route("/releases/latest.json", {200, read_file(out / "latest.json"), ""});
  server_.route("/releases/" + file, {200, read_file(out / file), ""});
  // Must come before start(), which hands the key to the program; the fixture's own key did not
  // sign this release.
  public_key_ = read_file(keys / "pub");
  ASSERT_NO_FATAL_FAILURE(start());
  const Json checked = bridge_->call(1, "plugin:updater.check");
  EXPECT_EQ(checked["result"]["version"], kNewer) << checked.dump();
  EXPECT_EQ(checked["result"]["notes"], "Faster start-up.") << checked.dump();
  EXPECT_EQ(bridge_->call(2, "plugin:updater.install").dump(), Json({{"id", 2}, {"result", nullptr}}).dump());
  EXPECT_EQ(read_file(program_file_), release);
  program_->terminate();
  program_->wait_exit();
}

}  // namespace
}  // namespace tarnwick::host
