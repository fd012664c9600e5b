// A running relay: I/O threads, the listener, the partner dialers and the map broadcast timer.
#pragma once
#include <memory>
#include <optional>
#include <vector>

#include "config.hpp"
#include "crypto.hpp"
#include "listener.hpp"
#include "mailbox_logic.hpp"
#include "net.hpp"
#include "partner_dialer.hpp"
#include "shared_state.hpp"

namespace relay {

class relay_server {
 public:
  // Throws on bad TLS files or an address that cannot be bound.
  relay_server(const config& cfg, crypto::key_pair key);
  // Runs until SIGINT or SIGTERM.
  void run();

 private:
  void arm_map_timer();
  void arm_presence_timer();
  void arm_mailbox_timer();

  config cfg_;
  crypto::key_pair key_;
  // Before the I/O contexts, so that it outlives them: the sessions still queued in them when
  // the relay stops are destroyed with them, and log out of the state as they go (a partner
  // link that did so from a state already destroyed crashed the relay on SIGTERM).
  shared_state state_;
  // Null without --state-dir. Before the I/O contexts for the same reason as state_.
  std::unique_ptr<mailbox_service> mailboxes_;
  net::io_context ioc_;
  // The acceptor and the presence and map timers run on a thread of their own: on the I/O
  // threads they would wait behind the writes of every connection, and while thousands of
  // clients take in their peer lists a 200 ms presence interval became seconds (each newcomer
  // waiting that long for its list) and the accept backlog overflowed.
  net::io_context housekeeping_;
  std::optional<ssl::context> server_tls_;
  ssl::context client_tls_;
  std::shared_ptr<listener> listener_;
  std::vector<std::shared_ptr<partner_dialer>> dialers_;
  net::steady_timer map_timer_;
  net::steady_timer presence_timer_;
  net::steady_timer mailbox_timer_;
};

}  // namespace relay
