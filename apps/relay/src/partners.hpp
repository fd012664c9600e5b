// The partner relays this relay has a link with, and the peers each says it has. Which link
// to a partner is kept when there are two is decided here, by a rule both ends apply alike.
// Holds no lock of its own: the state calls it under its own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "channel.hpp"
#include "protocol.hpp"

namespace relay {

struct remote_peer {
  std::string peer_id;
  std::string display_name;
  std::optional<geo_point> geo;
  // The device ids of its connections on the partner; empty from a partner that does not
  // name devices.
  std::vector<std::string> device_ids;
};

// What a partner relay says of itself during the handshake.
struct partner_hello {
  std::string public_key;
  std::string url;
  std::string version;
  std::optional<geo_point> geo;
};

struct partner_link {
  std::uint64_t link_id = 0;
  std::weak_ptr<channel> ch;
  std::string dialer_key;  // public key of the relay that dialled the active link
  partner_hello hello;
  std::unordered_map<std::string, remote_peer> peers;
};

class partner_table {
 public:
  using links = std::map<std::string, partner_link>;  // active links by partner key

  // A link authenticated, dialled by the relay with `dialer_key`. Of two links with one
  // partner both relays keep the same: the one dialled by the relay with the smaller key;
  // between two links of one dialer, the newer. Returns the partner's entry, or null when
  // the new link loses (the caller closes it); `replaced` gets the channel of a link it
  // replaced, which the caller closes. The entry keeps its peers across a replacement.
  partner_link* up(std::uint64_t link_id, const std::weak_ptr<channel>& ch, const partner_hello& hello,
                   const std::string& dialer_key, std::weak_ptr<channel>* replaced);
  partner_link* by_link(std::uint64_t link_id);
  void erase(const std::string& key) { links_.erase(key); }
  bool active(const std::string& key) const { return links_.count(key) != 0; }

  // How many partners list `peer_id`.
  std::size_t listing(const std::string& peer_id) const;
  // The peer as the first partner (by key) that lists it says, or null.
  const remote_peer* find_peer(const std::string& peer_id) const;

  std::size_t size() const { return links_.size(); }
  links::iterator begin() { return links_.begin(); }
  links::iterator end() { return links_.end(); }
  links::const_iterator begin() const { return links_.begin(); }
  links::const_iterator end() const { return links_.end(); }

 private:
  links links_;
};

}  // namespace relay
