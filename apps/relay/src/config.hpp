// Command line and config file of tarnwick-relay.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "clock.hpp"
#include "protocol.hpp"
// The mailbox quota (mailbox_config).
#include "mailbox_store.hpp"

namespace relay {

struct partner_config {
  std::string public_key;  // lower-case hex Ed25519 key of the partner relay
  std::string url;         // ws:// or wss:// URL to dial; empty: accept its connections only
};

struct limits {
  std::size_t max_connections = 10000;
  std::size_t max_connections_per_address = 64;
  std::size_t max_frame_bytes = 256 * 1024;
  std::size_t max_federation_frame_bytes = 32 * 1024 * 1024;
  std::size_t max_queue_bytes = 16 * 1024 * 1024;
  std::size_t max_queue_frames = 4096;
  double signal_rate = 50;  // per second per connection
  double signal_burst = 200;
  // A real offer (audio, video, screen, a data channel and its candidates) stays well
  // under this; the sender of larger ones gets an error, the target never sees them.
  std::size_t max_signal_bytes = 64 * 1024;
  // Bytes of signals per second a connection may have the relay queue for others, counted
  // once per receiving connection: the sender pays for a flood, not its target.
  double signal_bytes_rate = 256 * 1024;
  double signal_bytes_burst = 1024 * 1024;
  double frame_rate = 10;  // every other frame
  double frame_burst = 40;
  std::size_t max_partner_peers = 100000;
  // Peers a client is shown at most (the client drops longer lists); past it, the ones
  // online longest (README, "More peers than a list holds").
  std::size_t max_shown_peers = max_list_entries;
};

// How the relay's fan-out of presence and maps scales (shared_state). Not options: each is
// the answer to a measured load (bench/relay), kept here beside the limits it works with.
namespace tuning {
// Entries per "peer-delta" frame.
inline constexpr std::size_t delta_chunk = 500;
// While more connections than this are still logging in (a mass connect), a client that
// takes deltas gets the peers it is shown some time after its login instead of with it...
inline constexpr std::size_t catch_up_defer_logins = 64;
// ...at most this long after it.
inline constexpr std::chrono::seconds catch_up_longest_wait{3};
// A client that asks for maps gets the whole map at login when it lists at most this many
// peers (some 100 KB; a map of 5000 is 850 KB or more).
inline constexpr std::size_t whole_login_map_peers = 500;
// Per this many receivers of maps (broadcast, or asking), the map interval stretches by one.
inline constexpr std::size_t map_receivers_per_interval = 1000;
}  // namespace tuning

struct timing {
  std::chrono::milliseconds login_timeout{10000};
  std::chrono::milliseconds ping_interval{30000};
  std::chrono::milliseconds pong_timeout{10000};
  std::chrono::milliseconds map_interval{2000};
  // Joins and leaves are gathered and sent as one change per interval; 0 sends each at once.
  std::chrono::milliseconds presence_interval{200};
  std::chrono::milliseconds partner_retry_max{30000};
};

// Mailboxes for offline delivery (README "Mailboxes"). Off without a state directory.
struct mailbox_config {
  std::string state_dir;  // empty: mailboxes off
  mailbox::quota quota;
  // Deposits per second one deposit token may make (a token bucket per token).
  double deposit_rate = 1;
  double deposit_burst = 100;
  // A collect page holds at most this many envelopes and, past its first, this many bytes.
  std::size_t page_envelopes = 1000;
  std::size_t page_bytes = 1024 * 1024;
  // How often expired envelopes and idle mailboxes are removed. The mailboxes keep
  // calendar time (what the store keeps outlives the process): the config's clock, wall_now.
  std::chrono::milliseconds sweep_interval{60000};

  bool enabled() const { return !state_dir.empty(); }
};

struct ice_config {
  std::vector<std::string> stun;
  std::vector<std::string> turn;
  std::string turn_secret;    // coturn static-auth-secret (REST API credentials)
  std::string turn_username;  // fixed credentials when no secret is set
  std::string turn_credential;
  std::chrono::seconds turn_ttl{86400};
};

struct config {
  std::string host = "127.0.0.1";
  std::uint16_t port = 7700;
  std::string public_url;  // derived from host and port when empty
  unsigned threads = 0;    // 0: hardware concurrency
  std::string tls_cert;
  std::string tls_key;
  std::string key_file;
  mailbox_config mailbox;
  std::vector<partner_config> partners;
  std::string partner_ca_file;
  bool partner_tls_verify = true;
  std::optional<geo_point> geo;
  ice_config ice;
  limits lim;
  timing time;
  clock_source clock;
  std::string log_level = "info";
  bool show_public_key = false;

  bool tls() const { return !tls_cert.empty(); }
};

// Parses argv. Returns the config, or an exit code (0 after --help/--version, 1/2 on errors)
// with the message already printed.
struct parse_result {
  std::optional<config> cfg;
  int exit_code = 0;
};
parse_result parse_command_line(int argc, char** argv);

// "KEY" or "KEY@URL"; throws std::invalid_argument on a malformed entry.
partner_config parse_partner(const std::string& text);
// "LAT,LNG"; throws std::invalid_argument.
geo_point parse_geo_arg(const std::string& text);

// Splits ws[s]://host[:port][/path]; false when malformed.
struct url_parts {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target = "/";
};
bool split_url(const std::string& url, url_parts& out);

}  // namespace relay
