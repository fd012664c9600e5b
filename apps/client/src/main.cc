// tarnwick: the desktop client's native core and host.
#include <CLI/CLI.hpp>

#include <csignal>
#include <iostream>

#include "lib/app.h"
#include "lib/commands.h"
#include "lib/requests.h"
#include "lib/startup.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwick;

  CLI::App cli{kDescription, kProductName};
  bool stdio = false;
  bool print_catalogue = false;
  cli.add_flag("--stdio", stdio,
               "Answer one JSON command per line on standard input instead of opening the window");
  cli.add_flag("--catalogue", print_catalogue, "Print the command catalogue as JSON and exit");
  cli.set_version_flag("--version", kVersion);
  CLI11_PARSE(cli, argc, argv);

  if (print_catalogue) {
    std::cout << bridge::catalogue_json().dump(2) << '\n';
    return 0;
  }

  const App app = App::from_process();
  // In stdio mode standard output carries only replies.
  std::ostream& diag = stdio ? std::cerr : std::cout;

  auto store = set_up_store(app, diag);
  if (!store) {
    std::cerr << "tarnwick: " << store.error() << '\n';
    return 1;
  }
  identity::IdentityState identity;
  bridge::Context ctx{app, store->get(), identity};

  if (stdio) {
    bridge::serve_lines(std::cin, std::cout, ctx);
  } else {
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::cout << "tarnwick " << kVersion << " is running; the window arrives in a later version. Ctrl-C quits.\n"
              << std::flush;
    while (g_stop == 0) pause();
  }

  finalize_on_exit(store->get(), std::cerr);
  return 0;
}
