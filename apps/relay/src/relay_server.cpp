/*
 * Assembles one relay process from its configuration and drives it until a stop signal. The
 * constructor does everything that can fail at startup: it opens the mailbox store, loads the TLS
 * files, binds the port and prepares a dialer for each partner with a URL. run() then starts these
 * and blocks, with connections served on a pool of I/O threads and timers on a single housekeeping
 * thread. The timer handlers capture this, so the object must stay in place until run() returns.
 */
#include "relay_server.hpp"

#include <boost/asio/signal_set.hpp>
#include <filesystem>
#include <thread>

#include "log.hpp"

namespace relay {

namespace {
std::string default_public_url(const config& cfg, std::uint16_t port) {
  std::string host = cfg.host;
  // A wildcard address can be listened on but names no host to connect to, so loopback stands in.
  if (host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::string(cfg.tls() ? "wss" : "ws") + "://" + host + ":" + std::to_string(port);
}

// The mailbox store in the state directory (created 0700 when missing), or null without
// one. Throws when the operator asked for mailboxes and they cannot be had.
std::unique_ptr<mailbox_service> open_mailboxes(const mailbox_config& cfg, const clock_source& clock) {
  if (!cfg.enabled()) {
    log::info("mailboxes off: no --state-dir");
    return nullptr;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  // Only a directory created here gets its mode set; an existing one keeps its own.
  if (!fs::exists(cfg.state_dir, ec)) {
    fs::create_directories(cfg.state_dir, ec);
    if (ec) throw std::runtime_error("cannot create --state-dir " + cfg.state_dir + ": " + ec.message());
    fs::permissions(cfg.state_dir, fs::perms::owner_all, ec);
  }
  const std::string path = (fs::path(cfg.state_dir) / "mailboxes.sqlite3").string();
  std::string error;
  auto store = mailbox::store::open(path, cfg.quota, &error);
  if (!store) throw std::runtime_error("cannot open the mailbox store " + path + ": " + error);
  log::info("mailboxes on: " + path + ", " + std::to_string(store->mailbox_count()) + " mailbox(es), " +
            std::to_string(store->total_bytes()) + " bytes waiting");
  return std::make_unique<mailbox_service>(cfg, std::move(store), clock);
}
}  // namespace

// The mailbox store opens in the initializer list, before the body binds the port, so a relay that
// cannot have its store throws without ever listening.
relay_server::relay_server(const config& cfg, crypto::key_pair key)
    : cfg_(cfg),
      key_(key),
      state_(cfg, key_.public_hex()),
      mailboxes_(open_mailboxes(cfg.mailbox, cfg.clock)),
      ioc_(static_cast<int>(cfg.threads)),
      housekeeping_(1),
      client_tls_(ssl::context::tls_client),
      map_timer_(housekeeping_),
      presence_timer_(housekeeping_),
      mailbox_timer_(housekeeping_) {
  if (cfg_.tls()) {
    server_tls_.emplace(ssl::context::tls_server);
    // Leaves TLS 1.2 and newer.
    server_tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    server_tls_->use_certificate_chain_file(cfg_.tls_cert);
    server_tls_->use_private_key_file(cfg_.tls_key, ssl::context::pem);
  }
  // A configured CA file replaces the system's default authorities rather than adding to them.
  if (!cfg_.partner_ca_file.empty())
    client_tls_.load_verify_file(cfg_.partner_ca_file);
  else
    client_tls_.set_default_verify_paths();

  const auto address = net::ip::make_address(cfg_.host);
  // Refers to members instead of copying them, so whatever holds this context depends on those
  // members staying alive.
  server_context ctx{state_, key_, mailboxes_.get()};
  listener_ = std::make_shared<listener>(housekeeping_, ioc_, server_tls_ ? &*server_tls_ : nullptr, ctx,
                                         tcp::endpoint(address, cfg_.port));
  // With a configured port of 0 the system picks one, known only after binding.
  const auto port = listener_->local_endpoint().port();
  state_.set_public_url(cfg_.public_url.empty() ? default_public_url(cfg_, port) : cfg_.public_url);
  // A partner without a URL is never dialed from here; its link has to come from the other side.
  for (const auto& p : cfg_.partners)
    if (!p.url.empty()) dialers_.push_back(std::make_shared<partner_dialer>(ioc_, client_tls_, ctx, p));

  const auto ep = listener_->local_endpoint();
  const std::string shown_host = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
  log::always("listening on " + shown_host + ":" + std::to_string(port) + " (" + (cfg_.tls() ? "wss" : "ws") +
              "), public url " + state_.public_url() + ", relay key " + key_.public_hex() + ", " +
              std::to_string(cfg_.partners.size()) + " partner(s)");
}

// One-shot timer, armed again after each tick: ticks cannot overlap, and the interval counts from
// the end of the last one. An error such as a cancelled wait ends the chain.
void relay_server::arm_map_timer() {
  map_timer_.expires_after(cfg_.time.map_interval);
  map_timer_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    state_.map_tick();
    arm_map_timer();
  });
}

void relay_server::arm_presence_timer() {
  if (cfg_.time.presence_interval.count() == 0) return;  // sent at once
  presence_timer_.expires_after(cfg_.time.presence_interval);
  presence_timer_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    // Changes gathered since the last tick go out together; a peer that came and went in between
    // cancels out.
    state_.presence_tick();
    arm_presence_timer();
  });
}

// Expired envelopes and idle mailboxes go in the background, at the sweep interval.
void relay_server::arm_mailbox_timer() {
  // Without a store no sweep is ever scheduled, so the handler can use mailboxes_ unchecked.
  if (!mailboxes_) return;
  mailbox_timer_.expires_after(cfg_.mailbox.sweep_interval);
  mailbox_timer_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    const auto removed = mailboxes_->sweep(mailboxes_->now());
    if (removed) log::debug("mailbox sweep: " + std::to_string(removed) + " expired row(s) removed");
    arm_mailbox_timer();
  });
}

void relay_server::run() {
  listener_->run();
  for (auto& d : dialers_) d->run();
  arm_map_timer();
  arm_presence_timer();
  if (mailboxes_) (void)mailboxes_->sweep(mailboxes_->now());  // what expired while it was down
  arm_mailbox_timer();

  net::signal_set signals(ioc_, SIGINT, SIGTERM);
  signals.async_wait([this](beast::error_code, int sig) {
    log::info("signal " + std::to_string(sig) + ", stopping");
    ioc_.stop();
  });

  // Zero threads means one per hardware thread; the count may be reported as 0, hence the floor of
  // 1, which also keeps n - 1 from wrapping.
  const unsigned n = cfg_.threads ? cfg_.threads : std::max(1u, std::thread::hardware_concurrency());
  std::thread housekeeping([this] { housekeeping_.run(); });
  std::vector<std::thread> threads;
  threads.reserve(n - 1);
  // Starts at 1 because the calling thread is the first worker: n = 4 spawns three.
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([this] { ioc_.run(); });
  ioc_.run();
  // The signal stops only ioc_, so housekeeping is stopped here, after the I/O threads have ended.
  // Both joins must precede the return, since a std::thread destroyed while joinable terminates
  // the process.
  for (auto& t : threads) t.join();
  housekeeping_.stop();
  housekeeping.join();
}

}  // namespace relay
