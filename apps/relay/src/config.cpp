/*
 * Turns the command line, and a config file if one is named, into a checked config. Options write
 * either straight into the config or into local variables that need parsing, inverting or a change
 * of unit. After the parse, one block checks values alone and against each other, and only when
 * all of it passes are the locals converted and stored. The partner and location parsers report
 * bad input by throwing std::invalid_argument, which that block turns into a message and exit
 * code; the URL splitter returns false and leaves the wording to its caller.
 */
#include "config.hpp"

#include <CLI/CLI.hpp>
#include <iostream>
#include <stdexcept>

#include "crypto.hpp"
#include "log.hpp"

namespace relay {

partner_config parse_partner(const std::string& text) {
  partner_config p;
  // Splits at the first '@'. Without one, find gives npos, substr takes the whole text as the key
  // and the URL stays empty, which marks a partner that is accepted but not dialled.
  const auto at = text.find('@');
  p.public_key = text.substr(0, at);
  if (at != std::string::npos) p.url = text.substr(at + 1);
  // Keys may be typed in upper case; they are lowered before the check and stored that way, so
  // later comparisons see one spelling. The cast to unsigned char is needed because tolower is
  // undefined for negative values.
  for (auto& c : p.public_key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!crypto::is_valid_peer_id(p.public_key))
    throw std::invalid_argument("partner key is not an Ed25519 public key in hex: " + text);
  // Tests for the '@', not for an empty URL: "KEY@" reaches split_url with an empty string and is
  // refused, instead of quietly becoming an accept-only partner.
  url_parts parts;
  if (at != std::string::npos && !split_url(p.url, parts))
    throw std::invalid_argument("partner URL must be ws://host[:port] or wss://host[:port]: " + p.url);
  return p;
}

geo_point parse_geo_arg(const std::string& text) {
  const auto comma = text.find(',');
  if (comma == std::string::npos) throw std::invalid_argument("--geo wants LAT,LNG");
  std::size_t used = 0;
  geo_point g;
  // stod throws invalid_argument when there is no number and out_of_range when it does not fit a
  // double. Both become invalid_argument here, since parse_command_line catches no other standard
  // exception and an out_of_range would escape it.
  try {
    g.lat = std::stod(text.substr(0, comma), &used);
    g.lng = std::stod(text.substr(comma + 1));
  } catch (const std::exception&) {
    throw std::invalid_argument("--geo wants LAT,LNG");
  }
  // Goes through the same parse_geo as clients' locations, so the relay's own position obeys the
  // same rules.
  if (!protocol::parse_geo(json{{"lat", g.lat}, {"lng", g.lng}})) throw std::invalid_argument("--geo out of range");
  return g;
}

bool split_url(const std::string& url, url_parts& out) {
  std::string rest;
  if (url.rfind("wss://", 0) == 0) {
    out.tls = true;
    rest = url.substr(6);
  } else if (url.rfind("ws://", 0) == 0) {
    out.tls = false;
    rest = url.substr(5);
  } else {
    return false;
  }
  // With no slash, substr(0, npos) keeps everything as the authority and the target becomes "/".
  const auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  out.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (authority.empty()) return false;
  // An IPv6 address holds colons of its own, so it must be bracketed for the port to be found. The
  // brackets are not part of the host, and only nothing or ":port" may follow them.
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return false;
    out.host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return false;
    out.port = after.empty() ? "" : after.substr(1);
  } else {
    const auto colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    out.port = colon == std::string::npos ? "" : authority.substr(colon + 1);
  }
  if (out.host.empty()) return false;
  if (out.port.empty()) out.port = out.tls ? "443" : "80";
  for (char c : out.port)
    if (c < '0' || c > '9') return false;
  return true;
}

// The order matters: locals take their defaults, options are bound to them by reference, parse
// fills them, the checks run, and the conversions come last. A new option with a converted value
// needs a step in each of these places.
parse_result parse_command_line(int argc, char** argv) {
  config cfg;
  CLI::App app{
      "tarnwick-relay: a relay node of the Tarnwick federation (login by signed challenge, "
      "peer lists, signalling, network map, federation)"};
  app.set_config("--config", "", "Read options from a TOML/INI file (keys are the long option names)");
  app.set_version_flag("--version", std::string("tarnwick-relay ") + TARNWICK_VERSION);

  // Kept as text during the parse; parse_partner and parse_geo_arg run afterwards, inside the same
  // try.
  std::vector<std::string> partners;
  std::string geo;
  // Seeded from the config's own defaults, so that --help prints them and an option not given
  // converts back to the same value.
  long long login_ms = cfg.time.login_timeout.count(), ping_ms = cfg.time.ping_interval.count(),
            pong_ms = cfg.time.pong_timeout.count(), map_ms = cfg.time.map_interval.count(),
            retry_ms = cfg.time.partner_retry_max.count(), turn_ttl = cfg.ice.turn_ttl.count(),
            presence_ms = cfg.time.presence_interval.count();
  // The flag is the negative of the field it sets, so it is held here and inverted after the
  // checks.
  bool partner_insecure = false;

  app.add_option("--host", cfg.host, "Address to listen on")->capture_default_str()->group("Network");
  app.add_option("--port", cfg.port, "Port to listen on (0: any free port, printed in the log)")
      ->capture_default_str()
      ->group("Network");
  app.add_option("--public-url", cfg.public_url,
                 "URL announced in network maps and to partners (default: ws[s]://HOST:PORT)")
      ->group("Network");
  app.add_option("--threads", cfg.threads, "I/O threads (0: one per core)")->capture_default_str()->group("Network");
  app.add_option("--tls-cert", cfg.tls_cert, "PEM certificate chain; enables TLS (wss://)")
      ->check(CLI::ExistingFile)
      ->group("TLS");
  app.add_option("--tls-key", cfg.tls_key, "PEM private key for --tls-cert")->check(CLI::ExistingFile)->group("TLS");

  app.add_option("--key-file", cfg.key_file,
                 "The relay's Ed25519 key (hex seed); created when missing. Without it the key is "
                 "ephemeral")
      ->group("Federation");
  app.add_option("--partner", partners,
                 "Partner relay as KEYHEX@ws[s]://host[:port] (dialled and accepted) or KEYHEX "
                 "(accepted only); repeatable")
      ->group("Federation");
  app.add_option("--partner-ca-file", cfg.partner_ca_file,
                 "CA bundle for verifying wss:// partners (default: system store)")
      ->group("Federation");
  app.add_flag("--partner-tls-no-verify", partner_insecure,
               "Do not verify partners' TLS certificates (their Ed25519 key is still checked)")
      ->group("Federation");
  app.add_option("--partner-retry-max-ms", retry_ms, "Longest wait between partner dial attempts")
      ->capture_default_str()
      ->group("Federation");
  app.add_option("--geo", geo, "This relay's location as LAT,LNG for the network map")->group("Federation");
  // Only records the request: parsing goes on, and the checks below still have to pass for a
  // config to be returned.
  app.add_flag("--show-public-key", cfg.show_public_key,
               "Print the public key of --key-file (creating the file if missing) and exit")
      ->group("Federation");

  app.add_option("--stun", cfg.ice.stun, "STUN server URL for \"ice-servers\" (stun:host:port); repeatable")
      ->group("ICE");
  app.add_option("--turn", cfg.ice.turn, "TURN server URL (turn:host:port?transport=udp); repeatable")->group("ICE");
  app.add_option("--turn-secret", cfg.ice.turn_secret,
                 "Shared secret of the TURN server (coturn use-auth-secret): hand out time-limited "
                 "credentials")
      ->group("ICE");
  // In seconds, unlike the timing options further down, which are in milliseconds.
  app.add_option("--turn-ttl", turn_ttl, "Lifetime of TURN credentials in seconds")
      ->capture_default_str()
      ->group("ICE");
  app.add_option("--turn-username", cfg.ice.turn_username, "Fixed TURN username (without --turn-secret)")->group("ICE");
  app.add_option("--turn-credential", cfg.ice.turn_credential, "Fixed TURN password (without --turn-secret)")
      ->group("ICE");

  app.add_option("--max-connections", cfg.lim.max_connections, "Most open connections")
      ->capture_default_str()
      ->group("Limits");
  app.add_option("--max-connections-per-address", cfg.lim.max_connections_per_address,
                 "Most open connections from one IP address")
      ->capture_default_str()
      ->group("Limits");
  // Other limits lean on this one. Raising it can require a larger --max-queue-bytes and
  // --max-federation-frame-bytes, and lowering it can rule out the mailbox envelope size.
  app.add_option("--max-frame-bytes", cfg.lim.max_frame_bytes, "Largest frame a client may send")
      ->capture_default_str()
      ->group("Limits");
  app.add_option("--max-federation-frame-bytes", cfg.lim.max_federation_frame_bytes,
                 "Largest frame an authenticated partner relay may send (its peer snapshot)")
      ->capture_default_str()
      ->group("Limits");
  app.add_option("--max-partner-peers", cfg.lim.max_partner_peers, "Most peers one partner relay may announce")
      ->capture_default_str()
      ->group("Limits");
  app.add_option("--max-queue-bytes", cfg.lim.max_queue_bytes,
                 "Most bytes queued for one connection before it is dropped as a slow reader")
      ->capture_default_str()
      ->group("Limits");
  app.add_option("--max-queue-frames", cfg.lim.max_queue_frames, "Most frames queued for one connection")
      ->capture_default_str()
      ->group("Limits");
  app.add_option("--signal-rate", cfg.lim.signal_rate, "Signals per second per connection")
      ->capture_default_str()
      ->group("Limits");
  app.add_option("--signal-burst", cfg.lim.signal_burst, "Signal burst per connection")
      ->capture_default_str()
      ->group("Limits");
  app.add_option("--max-signal-bytes", cfg.lim.max_signal_bytes, "Largest \"signal\" frame a client may send")
      ->capture_default_str()
      ->group("Limits");
  app.add_option("--signal-bytes-rate", cfg.lim.signal_bytes_rate,
                 "Signal bytes per second a connection may have queued for others (per receiver)")
      ->capture_default_str()
      ->group("Limits");
  app.add_option("--signal-bytes-burst", cfg.lim.signal_bytes_burst, "Signal bytes burst per connection")
      ->capture_default_str()
      ->group("Limits");
  app.add_option("--frame-rate", cfg.lim.frame_rate, "Other frames per second per connection")
      ->capture_default_str()
      ->group("Limits");
  app.add_option("--frame-burst", cfg.lim.frame_burst, "Other frames burst per connection")
      ->capture_default_str()
      ->group("Limits");

  // This and the next two also decide how often a connection is ticked
  // (client_logic::tick_period), so a very short value makes every connection tick faster.
  app.add_option("--login-timeout-ms", login_ms, "Time allowed from connect to a verified challenge answer")
      ->capture_default_str()
      ->group("Timing");
  app.add_option("--ping-interval-ms", ping_ms, "Interval of \"ping\" frames")->capture_default_str()->group("Timing");
  app.add_option("--pong-timeout-ms", pong_ms, "Grace after a ping interval before a silent client is dropped")
      ->capture_default_str()
      ->group("Timing");
  app.add_option("--map-interval-ms", map_ms, "Shortest interval between network-map broadcasts")
      ->capture_default_str()
      ->group("Timing");
  app.add_option("--presence-interval-ms", presence_ms,
                 "Joins and leaves are sent as one change per interval (0: each at once)")
      ->capture_default_str()
      ->group("Timing");
  app.add_option("--max-shown-peers", cfg.lim.max_shown_peers,
                 "Most peers a client is shown (at most 5000); past it, those online longest")
      ->capture_default_str()
      ->group("Limits");
  // A reference into cfg: whatever the mailbox options write is already in the config that is
  // returned.
  auto& mb = cfg.mailbox;
  // These defaults are set here, not read from the quota, and overwrite its ttl and idle at the
  // end. They are doubles so that part of a day can be given, such as 0.5.
  double ttl_days = 14, idle_days = 90;
  long long sweep_ms = mb.sweep_interval.count();
  // An empty value is what mailbox_config::enabled() reads as off.
  app.add_option("--state-dir", mb.state_dir,
                 "Directory of the relay's mailbox database (mailboxes.sqlite3); without it mailboxes are off")
      ->group("Mailboxes");
  app.add_option("--mailbox-max-envelopes", mb.quota.max_envelopes, "Envelopes one mailbox holds at most")
      ->capture_default_str()
      ->group("Mailboxes");
  app.add_option("--mailbox-max-bytes", mb.quota.max_bytes, "Envelope bytes one mailbox holds at most")
      ->capture_default_str()
      ->group("Mailboxes");
  // Base64 turns each 3 bytes, rounded up, into 4 characters, and 1024 are kept for the other
  // fields. With mailboxes on and frames of 262144 bytes, 195840 is the largest that passes: 65280
  // * 4 + 1024 = 262144. One byte more needs 262148 and is refused.
  app.add_option("--mailbox-max-envelope-bytes", mb.quota.max_envelope_bytes, "Largest envelope (decoded bytes)")
      ->capture_default_str()
      ->group("Mailboxes");
  app.add_option("--mailbox-max-tokens", mb.quota.max_tokens, "Deposit tokens one mailbox holds at most")
      ->capture_default_str()
      ->group("Mailboxes");
  app.add_option("--mailbox-max-count", mb.quota.max_mailboxes, "Mailboxes this relay holds at most")
      ->capture_default_str()
      ->group("Mailboxes");
  app.add_option("--mailbox-max-total-bytes", mb.quota.max_total_bytes,
                 "Envelope bytes all mailboxes of this relay hold together at most")
      ->capture_default_str()
      ->group("Mailboxes");
  app.add_option("--mailbox-ttl-days", ttl_days, "An envelope not collected within this is removed")
      ->capture_default_str()
      ->group("Mailboxes");
  app.add_option("--mailbox-idle-days", idle_days, "A mailbox whose owner did nothing with it for this long is removed")
      ->capture_default_str()
      ->group("Mailboxes");
  app.add_option("--mailbox-deposit-rate", mb.deposit_rate, "Deposits per second per deposit token")
      ->capture_default_str()
      ->group("Mailboxes");
  app.add_option("--mailbox-deposit-burst", mb.deposit_burst, "Deposit burst per deposit token")
      ->capture_default_str()
      ->group("Mailboxes");
  app.add_option("--mailbox-page-envelopes", mb.page_envelopes, "Envelopes in one collected page at most")
      ->capture_default_str()
      ->group("Mailboxes");
  app.add_option("--mailbox-page-bytes", mb.page_bytes, "Envelope bytes in one collected page (past its first)")
      ->capture_default_str()
      ->group("Mailboxes");
  app.add_option("--mailbox-sweep-interval-ms", sweep_ms, "How often expired envelopes are removed")
      ->capture_default_str()
      ->group("Mailboxes");
  app.add_option("--log-level", cfg.log_level, "debug, info, warn or error")->capture_default_str();

  try {
    // Throws for --help and --version too, so these skip every check below and leave through the
    // ParseError handler.
    app.parse(argc, argv);
    for (const auto& p : partners) cfg.partners.push_back(parse_partner(p));
    if (!geo.empty()) cfg.geo = parse_geo_arg(geo);
    if (cfg.tls_cert.empty() != cfg.tls_key.empty())
      throw std::invalid_argument("--tls-cert and --tls-key go together");
    if (login_ms <= 0 || ping_ms <= 0 || pong_ms <= 0 || map_ms <= 0 || retry_ms <= 0 || turn_ttl <= 0)
      throw std::invalid_argument("timings must be positive");
    // Zero is allowed here, unlike the timings above, because it means that joins and leaves are
    // sent at once.
    if (presence_ms < 0 || presence_ms > 10000) throw std::invalid_argument("--presence-interval-ms: 0 to 10000");
    if (cfg.lim.max_shown_peers == 0 || cfg.lim.max_shown_peers > max_list_entries)
      throw std::invalid_argument("--max-shown-peers: 1 to 5000");
    // The queue must have room for at least one frame of the largest size. The byte burst must
    // cover the largest signal, since a bucket that never holds more than its burst could not pay
    // for it, however long the sender waited.
    if (cfg.lim.max_connections == 0 || cfg.lim.max_connections_per_address == 0 || cfg.lim.max_frame_bytes < 1024 ||
        cfg.lim.max_queue_frames == 0 || cfg.lim.max_queue_bytes < cfg.lim.max_frame_bytes ||
        cfg.lim.max_federation_frame_bytes < cfg.lim.max_frame_bytes || cfg.lim.max_signal_bytes < 1024 ||
        cfg.lim.signal_bytes_burst < static_cast<double>(cfg.lim.max_signal_bytes))
      throw std::invalid_argument("limits too small");
    // A burst below 1 could never hold the one token a frame costs.
    if (cfg.lim.signal_rate <= 0 || cfg.lim.frame_rate <= 0 || cfg.lim.signal_burst < 1 || cfg.lim.frame_burst < 1 ||
        cfg.lim.signal_bytes_rate <= 0)
      throw std::invalid_argument("rates must be positive and bursts at least 1");
    // Written as !(x > 0) so that a NaN, for which every comparison is false, is refused as well.
    if (!(ttl_days > 0) || !(idle_days > 0) || ttl_days > 3650 || idle_days > 3650 || sweep_ms <= 0)
      throw std::invalid_argument("mailbox times must be positive (days at most 3650)");
    if (mb.quota.max_envelopes == 0 || mb.quota.max_bytes == 0 || mb.quota.max_envelope_bytes == 0 ||
        mb.quota.max_tokens == 0 || mb.quota.max_mailboxes == 0 || mb.quota.max_total_bytes == 0 ||
        mb.page_envelopes == 0 || mb.page_envelopes > 1000 || mb.page_bytes == 0)
      throw std::invalid_argument("mailbox limits must be positive (--mailbox-page-envelopes at most 1000)");
    // A deposit frame carries the envelope in base64 beside a few short fields.
    if (mb.enabled() && (mb.quota.max_envelope_bytes + 2) / 3 * 4 + 1024 > cfg.lim.max_frame_bytes)
      throw std::invalid_argument("--mailbox-max-envelope-bytes does not fit in --max-frame-bytes as base64");
    if (!(mb.deposit_rate > 0) || !(mb.deposit_burst >= 1))
      throw std::invalid_argument("--mailbox-deposit-rate must be positive and its burst at least 1");
    // Parsed only to check the name; the level itself is dropped and the config keeps the text.
    log::level lv{};
    if (!log::parse_level(cfg.log_level, lv)) throw std::invalid_argument("unknown --log-level");
    // Empty is valid, as the URL is then derived from host and port. The parts are thrown away,
    // since only the verdict counts.
    if (!cfg.public_url.empty()) {
      url_parts parts;
      if (!split_url(cfg.public_url, parts)) throw std::invalid_argument("--public-url must be ws:// or wss://");
    }
  } catch (const CLI::ParseError& e) {
    // CLI11's exit prints the help, version or error text and returns the code to end with, 0 for
    // the first two.
    return {std::nullopt, app.exit(e)};
  } catch (const std::invalid_argument& e) {
    std::cerr << "tarnwick-relay: " << e.what() << "\n";
    // An empty config tells the caller to stop with this code.
    return {std::nullopt, 2};
  }
  cfg.partner_tls_verify = !partner_insecure;
  // Reached only when every check has passed, so the durations stored from here on are within the
  // ranges tested above.
  cfg.time.login_timeout = std::chrono::milliseconds(login_ms);
  cfg.time.ping_interval = std::chrono::milliseconds(ping_ms);
  cfg.time.pong_timeout = std::chrono::milliseconds(pong_ms);
  cfg.time.map_interval = std::chrono::milliseconds(map_ms);
  cfg.time.presence_interval = std::chrono::milliseconds(presence_ms);
  cfg.time.partner_retry_max = std::chrono::milliseconds(retry_ms);
  cfg.ice.turn_ttl = std::chrono::seconds(turn_ttl);
  // The multiplication is done in double and the cast drops any fraction of a second: 1.5 days
  // become 129600 s. The limit of 3650 days keeps the result near 315 million at most.
  mb.quota.ttl = std::chrono::seconds(static_cast<long long>(ttl_days * 86400));
  mb.quota.idle = std::chrono::seconds(static_cast<long long>(idle_days * 86400));
  mb.sweep_interval = std::chrono::milliseconds(sweep_ms);
  return {cfg, 0};
}

}  // namespace relay
