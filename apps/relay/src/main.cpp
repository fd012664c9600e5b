// tarnwick-relay: a relay node of the Tarnwick federation. See apps/relay/README.md.
#include <sys/resource.h>

#include <csignal>
#include <exception>
#include <iostream>

#include "config.hpp"
#include "crypto.hpp"
#include "log.hpp"
#include "relay_server.hpp"

// Exit codes: the parser's own when it yields no configuration, 2 for --show-public-key without a
// key file, 1 for an exception, otherwise 0.
int main(int argc, char** argv) {
  auto parsed = relay::parse_command_line(argc, argv);
  if (!parsed.cfg) return parsed.exit_code;
  auto& cfg = *parsed.cfg;
  try {
    relay::crypto::init();
    relay::log::level lv{};
    relay::log::parse_level(cfg.log_level, lv);
    relay::log::set_level(lv);
    // Writing to a connection the peer has closed would otherwise raise SIGPIPE and end the
    // process; ignored, it comes back as an error on that write.
    std::signal(SIGPIPE, SIG_IGN);
    // One descriptor per connection: take the hard limit.
    rlimit nofile{};
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
      nofile.rlim_cur = nofile.rlim_max;
      setrlimit(RLIMIT_NOFILE, &nofile);
    }

    relay::crypto::key_pair key;
    if (!cfg.key_file.empty()) {
      key = relay::crypto::load_or_create_key(cfg.key_file, true);
    } else {
      // A generated key is gone when the process exits, so printing it would give partners nothing
      // to configure.
      if (cfg.show_public_key) {
        std::cerr << "tarnwick-relay: --show-public-key needs --key-file\n";
        return 2;
      }
      key = relay::crypto::key_pair::generate();
      if (!cfg.partners.empty())
        relay::log::warn("no --key-file: this relay's key is ephemeral and changes at every start");
    }
    if (cfg.show_public_key) {
      std::cout << key.public_hex() << "\n";
      return 0;
    }
    // Declared after key and cfg, so the server is destroyed before them.
    relay::relay_server server(cfg, key);
    server.run();
  } catch (const std::exception& e) {
    relay::log::error(std::string("fatal: ") + e.what());
    return 1;
  }
  return 0;
}
