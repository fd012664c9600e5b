// tarnwick: the desktop client's native core and host.
#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <iostream>
#include <string_view>
#include <utility>

#include "files/app.h"
#include "files/files.h"
#include "files/incoming.h"
#include "host/access.h"
#include "host/instance.h"
#include "host/plugins.h"
#include "host/runner.h"
#include "host/server.h"
#include "host/ui_files.h"
#include "host/updater.h"
#include "host/window.h"
#include "lib/commands.h"
#include "lib/requests.h"
#include "lib/startup.h"
#include "util/fd.h"

namespace {

// The origin a page fetches a URL from, for the content policy:
// "ws://h:p/x" -> "http://h:p" (the relay's health check), "wss://h/x" and
// "https://h/x" -> "https://h". Empty for anything else.
std::string fetch_origin(const std::string& url) {
  static constexpr std::pair<std::string_view, std::string_view> kSchemes[] = {
      {"wss://", "https://"}, {"ws://", "http://"}, {"https://", "https://"}, {"http://", "http://"}};
  for (const auto& [from, to] : kSchemes) {
    if (url.rfind(from, 0) != 0) continue;
    const std::string rest = url.substr(from.size());
    const std::string host = rest.substr(0, rest.find_first_of("/?#"));
    if (host.empty() || host.find_first_of(" ;,'\"") != std::string::npos) return {};
    return std::string(to) + host;
  }
  return {};
}

struct Options {
  bool stdio = false;
  bool no_window = false;
  std::uint16_t port = 0;
  std::string relay;
  std::string ip_geo_endpoint = TARNWICK_IP_GEO_ENDPOINT;
  std::string ui_dir;  // empty: the UI files built into the program
  std::string dev_server;
  std::string browser = "/usr/bin/chromium";
};

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwick;

  Options options;
  bool print_catalogue = false;
  CLI::App cli{kDescription, kProductName};
  cli.add_flag("--stdio", options.stdio,
               "Answer one JSON command per line on standard input instead of opening the window");
  cli.add_flag("--no-window", options.no_window, "Do not open the window; print the address to open instead");
  cli.add_option("--port", options.port, "Port of the loopback UI server (default: a free one)");
  cli.add_option("--relay", options.relay, "Default relay endpoint (ws:// or wss:// URL); also TARNWICK_RELAY_URL")
      ->envname("TARNWICK_RELAY_URL");
  cli.add_option("--ip-geo-endpoint", options.ip_geo_endpoint,
                 "Where the page looks up its location by IP when the device has none; empty turns the lookup off")
      ->envname("TARNWICK_IP_GEO_ENDPOINT");
  cli.add_option("--ui-dir", options.ui_dir,
                 "Serve the UI from this folder (e.g. apps/client/ui/dist while developing) instead of the files "
                 "built into the program");
  cli.add_option("--dev-server", options.dev_server,
                 "Open the window on this development server (e.g. http://127.0.0.1:1338) instead");
  cli.add_option("--browser", options.browser, "Chromium binary used for the window");
  cli.add_flag("--catalogue", print_catalogue, "Print the command catalogue as JSON and exit");
  cli.set_version_flag("--version", kVersion);
  CLI11_PARSE(cli, argc, argv);

  if (print_catalogue) {
    std::cout << bridge::catalogue_json().dump(2) << '\n';
    return 0;
  }
  if (options.relay.empty()) options.relay = TARNWICK_DEFAULT_RELAY;

  // A folder named on the command line must hold a UI; a build without one
  // still runs (the bridge works, e.g. with --dev-server) but says so.
  auto ui = options.ui_dir.empty() ? host::built_in_ui_files() : host::UiFiles::from_folder(options.ui_dir);
  if (const auto problem = ui.problem(); !problem.empty() && !options.stdio && options.dev_server.empty()) {
    if (!options.ui_dir.empty()) {
      std::cerr << "tarnwick: " << problem << '\n';
      return 1;
    }
    std::cerr << "tarnwick: warning: " << problem << '\n';
  }

  const App app = App::from_process();
  // In stdio mode standard output carries only replies.
  std::ostream& diag = options.stdio ? std::cerr : std::cout;

  // One program per data directory: a second would run a second core on
  // the same store. A later launch asks the running one to show its window
  // instead; in stdio mode it is an error.
  const std::filesystem::path dir = data_dir(app);
  if (auto made = protect_data_dir(app); !made) {
    std::cerr << "tarnwick: " << made.error() << '\n';
    return 1;
  }
  auto lock = host::InstanceLock::try_acquire(dir);
  if (!lock) {
    std::cerr << "tarnwick: " << lock.error() << '\n';
    return 1;
  }
  if (!*lock) {
    if (!options.stdio && host::request_show(dir)) {
      std::cout << "tarnwick is already running on " << dir.string() << "; its window was asked to come forward"
                << std::endl;
      return 0;
    }
    std::cerr << "tarnwick: the data directory " << dir.string() << " is in use by another running tarnwick"
              << (options.stdio ? "" : ", which did not take a request to show its window") << '\n';
    return 1;
  }

  boost::asio::io_context io;
  std::unique_ptr<host::Window> window;
  std::unique_ptr<host::ShowListener> show_listener;
  if (!options.stdio) {
    // Started before the store is opened, so that a launch right after this
    // one finds the socket; requests wait until the loop below runs.
    auto listener = host::ShowListener::start(dir, [&] {
      diag << "[host] another launch on this data directory asked to show the window" << std::endl;
      boost::asio::post(io, [&] {
        if (window) window->raise();
      });
    });
    if (listener) {
      show_listener = std::move(listener).value();
    } else {
      std::cerr << "tarnwick: warning: later launches cannot reach this one: " << listener.error() << '\n';
    }
  }

  auto store = set_up_store(app, diag);
  if (!store) {
    std::cerr << "tarnwick: " << store.error() << '\n';
    return 1;
  }
  identity::IdentityState identity;
  files::ReceivedFiles received;
  // Part files of transfers a previous run did not finish.
  if (auto desktop = files::desktop_dir(app.getenv)) {
    files::remove_stale_parts(*desktop, std::chrono::minutes(10));
  }
  bridge::Context ctx{app, store->get(), identity, &received};

  if (options.stdio) {
    bridge::serve_lines(std::cin, std::cout, ctx);
    finalize_on_exit(store->get(), std::cerr);
    return 0;
  }

  int exit_code = 0;
  bool relaunch = false;
  host::PluginConfig plugin_config;
  plugin_config.default_relay = options.relay;
  plugin_config.ip_geo_endpoint = options.ip_geo_endpoint;
  if (const char* dialog = std::getenv("TARNWICK_DIALOG_PROGRAM"); dialog != nullptr && *dialog != '\0') {
    plugin_config.dialog_program = dialog;
  }
  plugin_config.updater = host::updater_config(TARNWICK_UPDATE_URL, TARNWICK_UPDATE_PUBKEY, app.getenv);
  // Taken now: once an update has been renamed over the program file,
  // /proc/self/exe names the old, deleted file, and relaunching through it
  // would start the old version again.
  const auto program_path = host::running_program_path();
  plugin_config.request_exit = [&](int code, bool again) {
    boost::asio::post(io, [&, code, again] {
      exit_code = code;
      relaunch = again;
      io.stop();
    });
  };
  host::Plugins plugins(std::move(plugin_config));
  host::CommandRunner runner(ctx, plugins);

  host::ServerConfig server_config;
  server_config.port = options.port;
  server_config.ui = std::move(ui);
  server_config.token = host::generate_token();
  server_config.received = &received;
  for (const auto& fetched : {options.relay, options.ip_geo_endpoint}) {
    if (auto origin = fetch_origin(fetched); !origin.empty()) server_config.extra_connect.push_back(origin);
  }
  if (!options.dev_server.empty()) {
    std::string dev = options.dev_server;
    while (!dev.empty() && dev.back() == '/') dev.pop_back();
    server_config.extra_origins.push_back(dev);
  }
  const std::string token = server_config.token;
  auto server = host::Server::start(io, std::move(server_config), runner);
  if (!server) {
    std::cerr << "tarnwick: " << server.error() << '\n';
    finalize_on_exit(store->get(), std::cerr);
    return 1;
  }
  const std::string port = std::to_string((*server)->port());
  std::string url = "http://127.0.0.1:" + port + "/#token=" + token;
  if (!options.dev_server.empty()) {
    url = options.dev_server + "/#token=" + token + "&bridge=ws://127.0.0.1:" + port + "/bridge";
  }

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });

  if (!options.no_window && host::has_display()) {
    std::filesystem::path profile = dir / "chromium-profile";
    window = host::make_chromium_window(options.browser, profile);
    if (auto opened = window->open(url, [&] { boost::asio::post(io, [&] { io.stop(); }); }); !opened) {
      std::cerr << "tarnwick: " << opened.error() << '\n';
      window.reset();
    }
  }
  if (!window) std::cout << url << std::endl;

  io.run();

  (*server)->stop();
  runner.stop();
  show_listener.reset();
  if (window) window->close();
  window.reset();
  finalize_on_exit(store->get(), std::cerr);
  store->reset();
  if (relaunch) {
    // Whatever a library opened without close-on-exec stays behind.
    set_close_on_exec_from(3);
    execv(program_path ? program_path->c_str() : "/proc/self/exe", argv);
    std::cerr << "tarnwick: relaunch failed\n";
    return 1;
  }
  return exit_code;
}
