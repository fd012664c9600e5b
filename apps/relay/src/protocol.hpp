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

// The signalling payload check: what the client accepts as "offer", "answer", "ice-candidate" and "busy".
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

// ---- mailboxes (README "Mailboxes") -------------------------------------------------
// Every mailbox frame's type starts with this.
inline constexpr std::string_view kMailboxPrefix = "mailbox-";
bool is_mailbox_frame(std::string_view type);

// What an owner signs for each operation: the UTF-8 text
//   "tarnwick-mailbox-owner-v1\n" + op + "\n" + mailboxId + "\n" + nonce + "\n" + args
// with op "create", "token-add", "token-withdraw", "collect", "ack" or "delete" and the
// nonce the relay gave this connection last. Its own prefix keeps it from being a valid
// login, federation or key-exchange signature, the op and the arguments from being
// replayed as another operation, and the single-use nonce from being replayed at all.
inline constexpr std::string_view kMailboxOwnerPrefix = "tarnwick-mailbox-owner-v1\n";
std::vector<unsigned char> mailbox_owner_message(std::string_view op, std::string_view mailbox_id_hex,
                                                 std::string_view nonce_hex, std::string_view args);

// A "requestId" as a client may give it: a string of at most 64 printable ASCII characters
// or an integer from 0 to 2^53. Replies echo it; null when absent.
bool valid_request_id(const json& id);

// Replies and notices. `request_id` (null: none) is echoed; `nonce`, when not empty, is the
// connection's next owner nonce.
frame_ptr mailbox_error_frame(const json& request_id, std::string_view mailbox_id, std::string_view code,
                              std::string_view message, std::string_view nonce = {});
frame_ptr mailbox_reply_frame(std::string_view type, const json& request_id, std::string_view mailbox_id, json fields,
                              std::string_view nonce = {});
frame_ptr mailbox_changed_frame(std::string_view mailbox_id);

}  // namespace protocol
}  // namespace relay
