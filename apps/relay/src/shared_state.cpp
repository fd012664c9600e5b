#include "shared_state.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "crypto.hpp"
#include "log.hpp"
#include "network_map.hpp"

namespace relay {

namespace {
frame_ptr relay_peer_gone_frame(const std::string& peer_id) {
  return protocol::make_frame(json{{"type", "relay-peer-gone"}, {"peerId", peer_id}});
}
}  // namespace

shared_state::shared_state(const config& cfg, std::string own_public_key)
    : cfg_(cfg),
      own_key_(std::move(own_public_key)),
      public_url_(cfg.public_url),
      caps_(cfg.lim.max_connections, cfg.lim.max_connections_per_address),
      visible_(cfg.lim.max_shown_peers) {}

void shared_state::set_public_url(std::string url) {
  std::lock_guard lock(mutex_);
  public_url_ = std::move(url);
  mark_map_dirty();
}

// ---- helpers (lock held) -----------------------------------------------------

// Each change hands its frames to the channels before any later change can: it takes the
// delivery lock before it releases the state lock. Otherwise two threads could deliver in
// the opposite order of their changes, and a client could get "peer-joined" for a peer
// before the "peer-list" that was computed without it (and so never learn of the peer).
// The channels' last references are dropped after both locks are released, since a
// closing session's destructor may call back into the state.
void shared_state::deliver_in_order(std::unique_lock<std::mutex>& lock, outbox& out) {
  std::vector<std::shared_ptr<channel>> alive;
  {
    std::lock_guard order(delivery_mutex_);
    lock.unlock();
    out.deliver(alive);
  }
}

shared_state::counts shared_state::count_of(const std::string& peer_id) const {
  counts c;
  if (auto it = local_.find(peer_id); it != local_.end()) c.local = it->second.conns.size();
  c.remote = partners_.listing(peer_id);
  return c;
}

peer_summary shared_state::summary_of(const std::string& peer_id) const {
  if (auto it = local_.find(peer_id); it != local_.end()) return {peer_id, it->second.display_name};
  if (const remote_peer* r = partners_.find_peer(peer_id)) return {peer_id, r->display_name};
  return {peer_id, ""};
}

// A receiver r sees peer p when a connection of p other than r itself exists, here or on a
// partner (and p is among the identities shown, update_shown()). Others learn of it with the
// next flush; the devices of p itself at once, since only they see p through one another.
void shared_state::emit_presence(const std::string& peer_id, counts before, counts after, conn_id exclude,
                                 outbox& out) {
  update_shown(peer_id);
  const bool self_before = before.local + before.remote >= 2;
  const bool self_after = after.local + after.remote >= 2;
  if (self_before == self_after) return;
  if (auto it = local_.find(peer_id); it != local_.end())
    for (conn_id id : it->second.conns) {
      const auto& c = conns_.at(id);
      // One without its list yet gets the current state in it.
      if (id == exclude || !c.listed) continue;
      out.add(c.ch, own_frame(c, peer_id, self_after));
    }
}

frame_ptr shared_state::own_frame(const conn_entry& c, const std::string& peer_id, bool joined) const {
  if (!c.batches) return joined ? protocol::peer_joined_frame(summary_of(peer_id)) : protocol::peer_left_frame(peer_id);
  json j{{"type", "peer-delta"}, {"left", json::array()}, {"joined", json::array()}};
  if (joined)
    j["joined"].push_back(protocol::peer_summary_json(summary_of(peer_id)));
  else
    j["left"].push_back(peer_id);
  return protocol::make_frame(j);
}

// Who is shown follows who is visible (visibility.hpp); every change goes to its log.
void shared_state::update_shown(const std::string& peer_id) {
  const counts c = count_of(peer_id);
  visible_.update(peer_id, c.local + c.remote >= 1);
}

// The serialised PeerSummary of each identity, made once per flush.
class shared_state::entry_cache {
 public:
  explicit entry_cache(const shared_state& st) : st_(st) {}
  const std::string& of(const std::string& peer_id) {
    auto [it, fresh] = entries_.try_emplace(peer_id);
    if (fresh) it->second = protocol::peer_summary_json(st_.summary_of(peer_id)).dump();
    return it->second;
  }

 private:
  const shared_state& st_;
  std::unordered_map<std::string, std::string> entries_;
};

// The own identity first (it stands for the receiver's other devices), then the identities
// shown, in the order they became visible.
frame_ptr shared_state::legacy_peer_list_for(const conn_entry& c, entry_cache& cache) const {
  std::string peers;
  std::size_t n = 0;
  const counts own = count_of(c.peer_id);
  if (own.local + own.remote >= 2) {
    peers += cache.of(c.peer_id);
    ++n;
  }
  for (const auto& [seq, pid] : visible_.shown()) {
    if (n >= max_list_entries) break;
    if (pid == c.peer_id) continue;
    if (n++) peers += ',';
    peers += cache.of(pid);
  }
  return std::make_shared<const std::string>(R"({"type":"peer-list","peers":[)" + peers + "]}");
}

void shared_state::flush_presence_locked(outbox& out) {
  if (visible_.pending_changes() == 0 && unlisted_.empty() && catching_up_.empty()) return;
  entry_cache cache(*this);
  const entry_text entry = [&cache](const std::string& pid) -> const std::string& { return cache.of(pid); };
  // The net change since the last flush: one that came and went meanwhile is no change.
  std::unordered_map<std::string, std::pair<bool, bool>> net;  // shown before, shown now
  std::vector<std::string> order;
  for (auto& [pid, now_shown] : visible_.take_changes()) {
    auto [it, fresh] = net.try_emplace(pid, !now_shown, now_shown);
    if (fresh)
      order.push_back(pid);
    else
      it->second.second = now_shown;
  }
  std::vector<std::string> joined, left;
  for (const auto& pid : order) {
    const auto [was, is] = net.at(pid);
    if (was != is) (is ? joined : left).push_back(pid);
  }
  if (!joined.empty() || !left.empty()) {
    frame_list batched, legacy;
    entry_places in_batched, in_legacy;
    const auto summary = [this](const std::string& pid) { return summary_of(pid); };
    for (const auto& [id, c] : conns_) {
      if (!c.listed || !c.caught_up) continue;
      if (c.batches && !batched) batched = delta_frames(left, joined, entry, tuning::delta_chunk, in_batched);
      if (!c.batches && !legacy) legacy = legacy_frames(left, joined, summary, in_legacy);
      // A receiver's own identity is its other devices, told at once (emit_presence).
      const auto own = net.find(c.peer_id);
      const bool skip = own != net.end() && own->second.first != own->second.second;
      const auto& places = c.batches ? in_batched : in_legacy;
      const auto k = skip ? places.find(c.peer_id) : places.end();
      out.add_batch(c.ch, c.batches ? batched : legacy, k == places.end() ? frame_cut{} : k->second);
    }
  }
  if (unlisted_.empty() && catching_up_.empty()) return;
  // Connections logged in since the last flush: the list as it stands now, made once for all
  // of them. A client that takes deltas gets it as "peer-delta" frames after a "peer-list" of
  // its own identity alone (or empty); an older client as one "peer-list". Each gets the
  // shared frames without its own entry (a cut, not a copy), so that a thousand newcomers
  // cost one list, not a thousand.
  //
  // During a mass connect those deltas (5000 peers are 600 KB for each newcomer) would take
  // the relay's and the clients' time from the logins still under way, and push some of
  // them past their timeout. So while many connections are still logging in, a client that
  // takes deltas gets its "peer-list", "ice-servers" and "network-map" at once, and its
  // peers with a later flush: once the logins are through or at most catch_up_longest_wait
  // after its own, the list as it stands then. Until then it is sent no change of the peers
  // shown (its list is made later, with them), only those of its own identity.
  std::vector<conn_id> fresh;
  fresh.swap(unlisted_);
  const auto now = this->now();
  // Sockets open beside the logged-in clients and the partner links: connections between
  // accept and login (and the odd health check).
  const std::size_t open = caps_.open();
  const std::size_t settled = conns_.size() + partners_.size();
  const std::size_t logging_in = open > settled ? open - settled : 0;
  // Without a presence timer nothing would send them their peers later.
  const bool defer = !immediate() && logging_in > tuning::catch_up_defer_logins;
  frame_list chunks, list;
  entry_places in_chunks, in_list;
  // The peers shown, as "peer-delta" frames, to a client that takes deltas; it gets each
  // change of them from then on.
  auto add_catch_up = [&](conn_entry& c) {
    c.caught_up = true;
    if (!chunks)
      chunks = list_frames(R"({"type":"peer-delta","left":[],"joined":[)", "]}", tuning::delta_chunk, visible_.shown(),
                           entry, in_chunks);
    const auto k = in_chunks.find(c.peer_id);
    if (!chunks->empty()) out.add_batch(c.ch, chunks, k == in_chunks.end() ? frame_cut{} : k->second);
  };
  for (conn_id id : fresh) {
    auto it = conns_.find(id);
    if (it == conns_.end() || it->second.listed) continue;
    auto& c = it->second;
    c.listed = true;
    if (c.batches) ++askers_;
    const counts own = count_of(c.peer_id);
    const bool other_devices = own.local + own.remote >= 2;
    if (!c.batches) {
      c.caught_up = true;
      if (other_devices) {
        out.add(c.ch, legacy_peer_list_for(c, cache));  // its own id first: made for it alone
      } else {
        if (!list)
          list =
              list_frames(R"({"type":"peer-list","peers":[)", "]}", max_list_entries, visible_.shown(), entry, in_list);
        if (list->empty()) list->push_back(std::make_shared<const std::string>(R"({"type":"peer-list","peers":[]})"));
        const auto k = in_list.find(c.peer_id);
        out.add_batch(c.ch, list, k == in_list.end() ? frame_cut{} : frame_cut{0, k->second.from, k->second.to});
      }
    } else {
      json mine = json::array();
      if (other_devices) mine.push_back(protocol::peer_summary_json(summary_of(c.peer_id)));
      out.add(c.ch, protocol::make_frame(json{{"type", "peer-list"}, {"peers", std::move(mine)}}));
      if (defer)
        catching_up_.emplace_back(id, now);
      else
        add_catch_up(c);
    }
    out.add(c.ch, protocol::make_frame(json{{"type", "ice-servers"}, {"servers", ice_servers_for(c.peer_id)}}));
    if (c.batches)
      add_login_map_locked(c, now, out);
    else
      out.add(c.ch, map_frame_locked());
  }
  // Those whose peers were held back: all of them once the logins are through, else those
  // that waited longest.
  std::size_t released = 0;
  for (const auto& [id, since] : catching_up_) {
    if (defer && now - since < tuning::catch_up_longest_wait) break;
    ++released;
    auto it = conns_.find(id);
    if (it != conns_.end() && !it->second.caught_up) add_catch_up(it->second);
  }
  catching_up_.erase(catching_up_.begin(), catching_up_.begin() + static_cast<std::ptrdiff_t>(released));
}

void shared_state::finish(std::unique_lock<std::mutex>& lock, outbox& out) {
  if (immediate()) flush_presence_locked(out);
  deliver_in_order(lock, out);
}

void shared_state::presence_tick() {
  outbox out;
  const auto start = now();
  std::unique_lock lock(mutex_);
  const std::size_t fresh = unlisted_.size();
  const std::size_t changes = visible_.pending_changes();
  flush_presence_locked(out);
  const auto built = now();
  deliver_in_order(lock, out);
  // How long a flush holds the state (every login and signal waits for it): what to look at
  // when logins slow down under a mass connect.
  if ((fresh || changes) && log::enabled(log::level::debug)) {
    auto ms = [](clock::duration d) { return std::to_string(std::chrono::duration<double, std::milli>(d).count()); };
    log::debug("presence flush: " + std::to_string(fresh) + " new, " + std::to_string(changes) + " changes, " +
               ms(built - start) + " ms under the lock, " + ms(now() - built) + " ms to hand out");
  }
}

// What partners are told of an identity here: its name, location and the device ids of its
// connections (a partner that does not know devices ignores them).
json shared_state::local_peer_json(const std::string& peer_id, const identity_entry& e) const {
  json devices = json::array();
  for (conn_id c : e.conns) devices.push_back(conns_.at(c).device_id);
  return json{{"peerId", peer_id},
              {"displayName", e.display_name},
              {"geo", protocol::geo_json(e.geo)},
              {"deviceIds", std::move(devices)}};
}

frame_ptr shared_state::relay_peer_frame_for(const std::string& peer_id) const {
  return protocol::make_frame(json{{"type", "relay-peer"}, {"peer", local_peer_json(peer_id, local_.at(peer_id))}});
}

std::vector<std::string> shared_state::remote_devices_of(const std::string& peer_id) const {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  if (auto it = local_.find(peer_id); it != local_.end())
    for (conn_id c : it->second.conns) seen.insert(conns_.at(c).device_id);
  for (const auto& [key, p] : partners_)
    if (auto r = p.peers.find(peer_id); r != p.peers.end())
      for (const auto& d : r->second.device_ids)
        if (seen.insert(d).second) out.push_back(d);
  return out;
}

void shared_state::broadcast_partners(const frame_ptr& f, outbox& out) const {
  for (const auto& [key, p] : partners_) out.add(p.ch, f);
}

// ---- clients -------------------------------------------------------------------

bool shared_state::logged_in(conn_id id) const {
  std::lock_guard lock(mutex_);
  return conns_.count(id) != 0;
}

std::size_t shared_state::logged_in_count() const {
  std::lock_guard lock(mutex_);
  return conns_.size();
}

void shared_state::login(conn_id id, const std::weak_ptr<channel>& ch, login_info info) {
  outbox out;
  std::unique_lock lock(mutex_);
  if (conns_.count(id)) return;
  const std::string pid = info.peer_id;
  const counts before = count_of(pid);

  // The same device reconnecting before its old connection was noticed gone: replace it.
  std::vector<conn_id> replaced;
  if (auto it = local_.find(pid); it != local_.end())
    for (conn_id other : it->second.conns)
      if (conns_.at(other).device_id == info.device_id) replaced.push_back(other);
  for (conn_id other : replaced) {
    auto& c = conns_.at(other);
    out.add(c.ch, protocol::error_frame("replaced by a newer connection of this device"));
    out.close(c.ch);
    auto& list = local_[pid].conns;
    list.erase(std::remove(list.begin(), list.end(), other), list.end());
    if (c.listed && c.batches) --askers_;
    conns_.erase(other);
  }

  conns_.emplace(id, conn_entry{ch, pid, info.device_id, info.batches, false});
  unlisted_.push_back(id);
  auto& ident = local_[pid];
  ident.conns.push_back(id);
  ident.display_name = info.display_name;
  if (info.geo) ident.geo = info.geo;
  const counts after = count_of(pid);

  // Other devices of this identity come first, so that the client knows, before the peer
  // list, that its own id there stands for them.
  if (ident.conns.size() > 1 || !remote_devices_of(pid).empty()) {
    out.add(ch, devices_frame_for(id));
    if (ident.conns.size() > 1) emit_devices(pid, id, out);
  }
  mark_map_dirty();
  emit_presence(pid, before, after, id, out);
  // A new device changes what partners are told in any case.
  broadcast_partners(relay_peer_frame_for(pid), out);
  log::info("login " + log::short_id(pid) + " (" + std::to_string(conns_.size()) + " logged in)");
  finish(lock, out);
}

void shared_state::remove_conn(conn_id id, outbox& out) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  const std::string pid = it->second.peer_id;
  const counts before = count_of(pid);
  if (it->second.listed && it->second.batches) --askers_;
  conns_.erase(it);
  auto& ident = local_.at(pid);
  ident.conns.erase(std::remove(ident.conns.begin(), ident.conns.end(), id), ident.conns.end());
  const bool gone = ident.conns.empty();
  if (!gone) emit_devices(pid, 0, out);
  if (gone) local_.erase(pid);
  const counts after = count_of(pid);
  emit_presence(pid, before, after, 0, out);
  broadcast_partners(gone ? relay_peer_gone_frame(pid) : relay_peer_frame_for(pid), out);
  mark_map_dirty();
}

frame_ptr shared_state::devices_frame_for(conn_id id) const {
  const auto& self = conns_.at(id);
  json ids = json::array();
  for (conn_id other : local_.at(self.peer_id).conns)
    if (other != id) ids.push_back(conns_.at(other).device_id);
  for (auto& d : remote_devices_of(self.peer_id))
    if (d != self.device_id) ids.push_back(std::move(d));
  return protocol::make_frame(json{{"type", "devices"}, {"deviceIds", std::move(ids)}});
}

void shared_state::emit_devices(const std::string& peer_id, conn_id skip, outbox& out) const {
  const auto it = local_.find(peer_id);
  if (it == local_.end()) return;
  for (conn_id c : it->second.conns)
    if (c != skip) out.add(conns_.at(c).ch, devices_frame_for(c));
}

void shared_state::logout(conn_id id) {
  outbox out;
  std::unique_lock lock(mutex_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  log::info("logout " + log::short_id(it->second.peer_id));
  remove_conn(id, out);
  finish(lock, out);
}

shared_state::route shared_state::signal(conn_id from, const std::string& target, const json& payload,
                                         std::size_t* copies, const std::string& target_device) {
  outbox out;
  route result = route::no_target;
  std::unique_lock lock(mutex_);
  auto self = conns_.find(from);
  if (self == conns_.end()) return route::not_logged_in;
  const std::string& sender = self->second.peer_id;
  // Only one's own devices are told apart; peers of other identities see one PeerId.
  const bool own = target == sender;
  const std::string from_device = own ? self->second.device_id : std::string();
  const std::string to_device = own ? target_device : std::string();
  bool reached_device = false;
  const auto local = local_.find(target);
  if (local != local_.end()) {
    frame_ptr f;
    for (conn_id to : local->second.conns) {
      if (to == from) continue;
      if (!to_device.empty() && conns_.at(to).device_id != to_device) continue;
      if (!f) f = protocol::signal_frame(sender, payload, from_device);
      out.add_urgent(conns_.at(to).ch, f);
      result = route::delivered;
      reached_device = true;
    }
  }
  // A partner's word that a peer is on it proves nothing: signals for a peer logged in
  // here stay here, so a partner cannot draw them off by announcing its id. Only a
  // peer's own devices reach each other across relays (a signal for one device only
  // when that device is not here).
  const bool forward = local == local_.end() || (own && !(reached_device && !to_device.empty()));
  frame_ptr fwd;
  for (const auto& [key, p] : partners_) {
    if (!forward || !p.peers.count(target)) continue;
    if (!fwd) {
      json j{{"type", "relay-signal"}, {"fromPeerId", sender}, {"targetPeerId", target}, {"payload", payload}};
      if (!from_device.empty()) j["fromDeviceId"] = from_device;
      if (!to_device.empty()) j["targetDeviceId"] = to_device;
      fwd = protocol::make_frame(std::move(j));
    }
    // In order with what the link carried before: the partner takes a signal only from a
    // peer it was told of, and a new peer's announcement travels ahead of its signals.
    out.add(p.ch, fwd);
    result = route::delivered;
  }
  if (copies) *copies = out.size();
  deliver_in_order(lock, out);
  return result;
}

bool shared_state::geo_update(conn_id id, geo_point g) {
  outbox out;
  std::unique_lock lock(mutex_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return false;
  auto& ident = local_.at(it->second.peer_id);
  if (ident.geo == g) return true;
  ident.geo = g;
  mark_map_dirty();
  broadcast_partners(relay_peer_frame_for(it->second.peer_id), out);
  deliver_in_order(lock, out);
  return true;
}

// ---- federation ----------------------------------------------------------------

bool shared_state::is_partner_key(const std::string& key) const { return partner_for_key(key).has_value(); }

std::optional<partner_config> shared_state::partner_for_key(const std::string& key) const {
  for (const auto& p : cfg_.partners)
    if (p.public_key == key) return p;
  return std::nullopt;
}

bool shared_state::partner_active(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return partners_.active(key);
}

bool shared_state::partner_up(std::uint64_t link_id, const std::weak_ptr<channel>& ch, const partner_hello& hello,
                              bool dialed_by_us) {
  outbox out;
  std::unique_lock lock(mutex_);
  std::weak_ptr<channel> replaced;
  if (!partners_.up(link_id, ch, hello, dialed_by_us ? own_key_ : hello.public_key, &replaced)) return false;
  if (!replaced.expired()) out.close(replaced);
  json peers = json::array();
  for (const auto& [pid, e] : local_) peers.push_back(local_peer_json(pid, e));
  out.add(ch, protocol::make_frame(json{{"type", "relay-state"}, {"peers", std::move(peers)}}));
  mark_map_dirty();
  log::info("partner " + log::short_id(hello.public_key) + " up (" + hello.url + ")");
  deliver_in_order(lock, out);
  return true;
}

void shared_state::partner_down(std::uint64_t link_id) {
  outbox out;
  std::unique_lock lock(mutex_);
  partner_link* p = partners_.by_link(link_id);
  if (!p) return;
  const std::string key = p->hello.public_key;
  std::vector<std::string> ids;
  for (const auto& [pid, r] : p->peers) ids.push_back(pid);
  for (const auto& pid : ids) drop_remote_peer(*p, pid, out);
  partners_.erase(key);
  mark_map_dirty();
  log::info("partner " + log::short_id(key) + " down");
  finish(lock, out);
}

void shared_state::set_remote_peer(partner_link& p, remote_peer peer, outbox& out) {
  auto it = p.peers.find(peer.peer_id);
  const bool here = local_.count(peer.peer_id) != 0;
  if (it != p.peers.end()) {
    const bool devices_changed = it->second.device_ids != peer.device_ids;
    it->second = std::move(peer);
    if (here && devices_changed) emit_devices(it->first, 0, out);
    mark_map_dirty();
    return;
  }
  if (p.peers.size() >= cfg_.lim.max_partner_peers) return;
  const std::string pid = peer.peer_id;
  const counts before = count_of(pid);
  const bool named = !peer.device_ids.empty();
  p.peers.emplace(pid, std::move(peer));
  // Its devices here learn of the ones there before they see their own id appear.
  if (here && named) emit_devices(pid, 0, out);
  emit_presence(pid, before, count_of(pid), 0, out);
  mark_map_dirty();
}

void shared_state::drop_remote_peer(partner_link& p, const std::string& peer_id, outbox& out) {
  auto it = p.peers.find(peer_id);
  if (it == p.peers.end()) return;
  const counts before = count_of(peer_id);
  const bool named = !it->second.device_ids.empty();
  p.peers.erase(it);
  if (named && local_.count(peer_id)) emit_devices(peer_id, 0, out);
  emit_presence(peer_id, before, count_of(peer_id), 0, out);
  mark_map_dirty();
}

void shared_state::partner_snapshot(std::uint64_t link_id, std::vector<remote_peer> peers) {
  outbox out;
  std::unique_lock lock(mutex_);
  partner_link* p = partners_.by_link(link_id);
  if (!p) return;
  std::unordered_set<std::string> keep;
  for (const auto& r : peers) keep.insert(r.peer_id);
  std::vector<std::string> stale;
  for (const auto& [pid, r] : p->peers)
    if (!keep.count(pid)) stale.push_back(pid);
  for (const auto& pid : stale) drop_remote_peer(*p, pid, out);
  for (auto& r : peers) set_remote_peer(*p, std::move(r), out);
  mark_map_dirty();
  finish(lock, out);
}

void shared_state::partner_peer(std::uint64_t link_id, remote_peer peer) {
  outbox out;
  std::unique_lock lock(mutex_);
  if (partner_link* p = partners_.by_link(link_id)) set_remote_peer(*p, std::move(peer), out);
  finish(lock, out);
}

void shared_state::partner_peer_gone(std::uint64_t link_id, const std::string& peer_id) {
  outbox out;
  std::unique_lock lock(mutex_);
  if (partner_link* p = partners_.by_link(link_id)) drop_remote_peer(*p, peer_id, out);
  finish(lock, out);
}

void shared_state::partner_signal(std::uint64_t link_id, const std::string& from, const std::string& target,
                                  const json& payload, const std::string& from_device,
                                  const std::string& target_device) {
  outbox out;
  std::unique_lock lock(mutex_);
  partner_link* p = partners_.by_link(link_id);
  // A partner may only speak for the peers it announced, and never as a peer logged in
  // here, except to that peer's own devices.
  if (!p || !p->peers.count(from)) return;
  if (from != target && local_.count(from)) return;
  auto it = local_.find(target);
  if (it == local_.end()) return;
  const bool own = from == target;
  // Between devices of one identity the sending device is always named; one
  // that names none would reach the target as a peer with its own id.
  if (own && from_device.empty()) return;
  const frame_ptr f = protocol::signal_frame(from, payload, own ? from_device : std::string());
  for (conn_id to : it->second.conns) {
    if (own && !target_device.empty() && conns_.at(to).device_id != target_device) continue;
    out.add_urgent(conns_.at(to).ch, f);
  }
  deliver_in_order(lock, out);
}

// ---- maps and health -------------------------------------------------------------

json shared_state::health() const {
  std::lock_guard lock(mutex_);
  std::unordered_set<std::string> ids;
  for (const auto& [pid, e] : local_) ids.insert(pid);
  for (const auto& [key, p] : partners_)
    for (const auto& [pid, r] : p.peers) ids.insert(pid);
  return json{{"nodes", 1 + partners_.size()}, {"peers", ids.size()}};
}

json shared_state::network_map_json() const {
  std::lock_guard lock(mutex_);
  return map_json_locked();
}

json shared_state::map_json_locked(bool with_peers, std::size_t* peer_count) const {
  network_map_builder map(with_peers);
  map.add_server(public_url_, local_.size(), cfg_.geo, TARNWICK_VERSION);
  for (const auto& [key, p] : partners_) map.add_server(p.hello.url, p.peers.size(), p.hello.geo, p.hello.version);
  if (with_peers) {
    for (const auto& [pid, e] : local_) map.add_peer(pid, e.display_name, e.geo, public_url_);
    for (const auto& [key, p] : partners_)
      for (const auto& [pid, r] : p.peers) map.add_peer(pid, r.display_name, r.geo, p.hello.url);
  }
  return map.take(peer_count);
}

// Rebuilds the cached map at most once per map interval; between rebuilds a new connection
// gets the cached one and map_tick() sends the newer map shortly after.
frame_ptr shared_state::map_frame_locked() {
  const auto now = this->now();
  if (!map_cache_ || (map_cache_version_ != map_version_ && now - map_built_ >= cfg_.time.map_interval)) {
    map_cache_ =
        protocol::make_frame(json{{"type", "network-map"}, {"topology", map_json_locked(true, &map_cache_peers_)}});
    map_servers_cache_ = protocol::make_frame(json{{"type", "network-map"}, {"topology", map_json_locked(false)}});
    map_cache_version_ = map_version_;
    map_built_ = now;
  }
  return map_cache_;
}

void shared_state::add_login_map_locked(conn_entry& c, clock::time_point now, outbox& out) {
  const frame_ptr whole = map_frame_locked();
  c.map_due = now + map_ask_period();
  if (map_cache_peers_ <= tuning::whole_login_map_peers) {
    out.add(c.ch, whole);
    return;
  }
  // It asks once it has this notice (or its first "peer-delta"), and is answered at the end
  // of the ask period that begins now (send_asked_map_locked()): after a mass connect, once
  // the logins around its own are through.
  out.add(c.ch, map_servers_cache_);
  out.add(c.ch, protocol::make_frame(json{{"type", "map-changed"}}));
}

// Each client that asks gets a map at most once per ask period, which stretches with the
// number of such clients as the broadcast does: 10,000 clients asking every few seconds for
// a map of 5000 peers would be gigabytes. A request within the period is answered at its end.
shared_state::clock::duration shared_state::map_ask_period() const {
  return cfg_.time.map_interval *
         static_cast<long>(std::max<std::size_t>(1, askers_ / tuning::map_receivers_per_interval));
}

void shared_state::send_asked_map_locked(conn_entry& c, clock::time_point now, outbox& out) {
  if (now < c.map_due) {
    c.map_wanted = true;
    return;
  }
  c.map_wanted = false;
  c.map_due = now + map_ask_period();
  out.add(c.ch, map_frame_locked());
}

void shared_state::map_request(conn_id id) {
  outbox out;
  std::unique_lock lock(mutex_);
  auto it = conns_.find(id);
  if (it == conns_.end() || !it->second.listed) return;
  send_asked_map_locked(it->second, now(), out);
  deliver_in_order(lock, out);
}

void shared_state::map_tick() {
  outbox out;
  std::unique_lock lock(mutex_);
  // Clients that ask for the map learn that it changed by one small "map-changed", at most
  // once per map interval, and only once the cached map holds the change: a request that
  // follows it gets a map at least that new.
  map_frame_locked();
  if (map_noticed_version_ != map_cache_version_) {
    map_noticed_version_ = map_cache_version_;
    frame_ptr changed;
    for (const auto& [id, c] : conns_)
      if (c.listed && c.batches)
        out.add(c.ch, changed ? changed : (changed = protocol::make_frame(json{{"type", "map-changed"}})));
  }
  // Requests that waited for the end of their ask period.
  const auto now = this->now();
  for (auto& [id, c] : conns_)
    if (c.map_wanted) send_asked_map_locked(c, now, out);
  broadcast_map_locked(out);
  deliver_in_order(lock, out);
}

void shared_state::broadcast_map_locked(outbox& out) {
  if (map_sent_version_ == map_version_) return;
  // The map goes to every client that does not ask for it, so its bytes grow with the square
  // of the peers: past 1000 such connections the broadcast interval stretches in proportion.
  std::size_t receivers = 0;
  for (const auto& [id, c] : conns_) receivers += c.listed && !c.batches ? 1 : 0;
  const auto now = this->now();
  const auto stretch = std::max<std::size_t>(1, receivers / tuning::map_receivers_per_interval);
  if (now - map_sent_at_ < cfg_.time.map_interval * static_cast<long>(stretch)) return;
  const frame_ptr f = map_frame_locked();
  if (map_cache_version_ != map_version_) return;  // rebuilt too recently; next tick
  map_sent_version_ = map_cache_version_;
  map_sent_at_ = now;
  for (const auto& [id, c] : conns_)
    if (c.listed && !c.batches) out.add(c.ch, f);
}

json shared_state::ice_servers_for(const std::string& peer_id) const {
  json servers = json::array();
  for (const auto& url : cfg_.ice.stun) servers.push_back(json{{"urls", url}});
  if (!cfg_.ice.turn.empty()) {
    json turn{{"urls", cfg_.ice.turn}};
    if (!cfg_.ice.turn_secret.empty()) {
      const auto expiry =
          std::chrono::duration_cast<std::chrono::seconds>(cfg_.clock.wall_now().time_since_epoch() + cfg_.ice.turn_ttl)
              .count();
      const std::string username = std::to_string(expiry) + ":" + peer_id;
      turn["username"] = username;
      turn["credential"] = crypto::turn_credential(cfg_.ice.turn_secret, username);
    } else if (!cfg_.ice.turn_username.empty()) {
      turn["username"] = cfg_.ice.turn_username;
      turn["credential"] = cfg_.ice.turn_credential;
    }
    servers.push_back(std::move(turn));
  }
  return servers;
}

}  // namespace relay
