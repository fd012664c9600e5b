// Frames of the relay protocol and of the relay-to-relay federation
// protocol (apps/relay/README.md), with the checks the relay applies to what it receives.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

using json = nlohmann::ordered_json;
using frame_ptr = std::shared_ptr<const std::string>;

// The client drops a peer list or a network-map array with more entries.
inline constexpr std::size_t max_list_entries = 5000;
inline constexpr std::size_t max_display_name_bytes = 256;
inline constexpr std::size_t max_device_id_bytes = 128;

struct geo_point {
  double lat = 0;
  double lng = 0;
  bool operator==(const geo_point&) const = default;
};

struct peer_summary {
  std::string peer_id;
  std::string display_name;
};

namespace protocol {

frame_ptr make_frame(const json& j);

// Parses a received text into an object with a string `type`; nullopt otherwise.
std::optional<json> parse_frame(std::string_view text);

// A GeoPoint with finite lat in [-90, 90] and lng in [-180, 180].
std::optional<geo_point> parse_geo(const json& j);
json geo_json(const std::optional<geo_point>& g);

// The signalling payload check: what the client accepts as "offer", "answer" and "ice-candidate".
bool valid_signal_payload(const json& payload);

// fingerprint: the last 6 characters of the PeerId.
std::string fingerprint(std::string_view peer_id);
json peer_summary_json(const peer_summary& p);

frame_ptr error_frame(std::string_view message);
frame_ptr challenge_frame(std::string_view nonce_hex);

// What a client signs to answer a login challenge: the ASCII bytes
// "tarnwick-relay-login:" followed by the decoded nonce. The prefix keeps a
// login signature from ever being valid for anything else the identity key
// signs (key exchanges sign raw X25519 keys).
inline constexpr std::string_view kLoginPrefix = "tarnwick-relay-login:";
std::vector<unsigned char> login_message(const std::vector<unsigned char>& nonce);
frame_ptr ping_frame();
frame_ptr peer_joined_frame(const peer_summary& p);
frame_ptr peer_left_frame(std::string_view peer_id);
// `from_device_id`, when not empty, names the sending device (between devices of one identity).
frame_ptr signal_frame(std::string_view from_peer_id, const json& payload, std::string_view from_device_id = {});

// True when a display name is acceptable: at most max_display_name_bytes bytes.
bool valid_display_name(std::string_view name);
bool valid_device_id(std::string_view id);

}  // namespace protocol
}  // namespace relay
