/*
 * Turns the relay's messages into serialised frames and checks the JSON that comes in. Outgoing
 * frames are built as ordered JSON and pass through make_frame(), which yields an immutable string
 * that several receivers can share. The checks answer with nullopt or false on bad input instead
 * of throwing, and they test a value's type before reading it.
 */
#include "protocol.hpp"

#include <cmath>
#include <cstring>

namespace relay::protocol {

frame_ptr make_frame(const json& j) {
  // Invalid UTF-8 in a string becomes the replacement character; the default handler would throw
  // from dump().
  return std::make_shared<const std::string>(j.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::optional<json> parse_frame(std::string_view text) {
  // The false turns parse exceptions off, so a syntax error comes back as a discarded value,
  // caught on the next line.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const auto it = j.find("type");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return j;
}

std::optional<geo_point> parse_geo(const json& j) {
  if (!j.is_object()) return std::nullopt;
  const auto lat = j.find("lat");
  const auto lng = j.find("lng");
  if (lat == j.end() || lng == j.end() || !lat->is_number() || !lng->is_number()) return std::nullopt;
  const double a = lat->get<double>();
  const double b = lng->get<double>();
  // NaN makes every range comparison false and would slip through them, hence the finite test
  // first.
  if (!std::isfinite(a) || !std::isfinite(b) || a < -90 || a > 90 || b < -180 || b > 180) return std::nullopt;
  return geo_point{a, b};
}

json geo_json(const std::optional<geo_point>& g) {
  // Becomes JSON null, so an object holding the result keeps its key when the position is unknown.
  if (!g) return nullptr;
  return json{{"lat", g->lat}, {"lng", g->lng}};
}

bool valid_signal_payload(const json& payload) {
  if (!payload.is_object()) return false;
  const auto type = payload.find("type");
  if (type == payload.end() || !type->is_string()) return false;
  // A reference avoids a copy, but get_ref throws on another type, so the string test above has to
  // come first.
  const auto& t = type->get_ref<const std::string&>();
  if (t == "offer" || t == "answer") {
    const auto sdp = payload.find("sdp");
    return sdp != payload.end() && sdp->is_string();
  }
  // A client holding all the links it may turns an offer away with this.
  if (t == "busy") return true;
  if (t == "ice-candidate") {
    const auto cand = payload.find("candidate");
    const auto mid = payload.find("sdpMid");
    const auto idx = payload.find("sdpMLineIndex");
    if (cand == payload.end() || !cand->is_string()) return false;
    // The key must be present even when it has no value: null passes, a missing sdpMid does not.
    // The same holds for sdpMLineIndex below.
    if (mid == payload.end() || !(mid->is_null() || mid->is_string())) return false;
    if (idx == payload.end()) return false;
    if (idx->is_null() || idx->is_number_integer() || idx->is_number_unsigned()) return true;
    // 1.0 parses as a float but is an integer for the client's check.
    return idx->is_number_float() && std::isfinite(idx->get<double>()) &&
           std::floor(idx->get<double>()) == idx->get<double>();
  }
  return false;
}

std::string fingerprint(std::string_view peer_id) {
  // For the 8 characters "abcdefgh" the cut starts at 2 and gives "cdefgh"; an id of 6 or fewer is
  // returned whole.
  return std::string(peer_id.size() > 6 ? peer_id.substr(peer_id.size() - 6) : peer_id);
}

json peer_summary_json(const peer_summary& p) {
  return json{{"peerId", p.peer_id}, {"fingerprint", fingerprint(p.peer_id)}, {"displayName", p.display_name}};
}

frame_ptr error_frame(std::string_view message) { return make_frame(json{{"type", "error"}, {"message", message}}); }
frame_ptr challenge_frame(std::string_view nonce_hex) {
  return make_frame(json{{"type", "challenge"}, {"nonce", nonce_hex}});
}
frame_ptr ping_frame() {
  // Serialised on the first call only; later calls share the same string, which is const and so
  // cannot change under a receiver.
  static const frame_ptr f = make_frame(json{{"type", "ping"}});
  return f;
}
frame_ptr peer_joined_frame(const peer_summary& p) {
  return make_frame(json{{"type", "peer-joined"}, {"peer", peer_summary_json(p)}});
}
frame_ptr peer_left_frame(std::string_view peer_id) {
  return make_frame(json{{"type", "peer-left"}, {"peerId", peer_id}});
}
frame_ptr signal_frame(std::string_view from_peer_id, const json& payload, std::string_view from_device_id) {
  // Without a device id the key is left out rather than sent as an empty string.
  if (from_device_id.empty())
    return make_frame(json{{"type", "signal"}, {"fromPeerId", from_peer_id}, {"payload", payload}});
  return make_frame(
      json{{"type", "signal"}, {"fromPeerId", from_peer_id}, {"fromDeviceId", from_device_id}, {"payload", payload}});
}

bool valid_display_name(std::string_view name) {
  // The JSON parser already refuses invalid UTF-8.
  return name.size() <= max_display_name_bytes;
}

bool valid_device_id(std::string_view id) {
  if (id.empty() || id.size() > max_device_id_bytes) return false;
  // Accepts 0x20 to 0x7e, space included. The cast makes bytes from 0x80 up compare as large
  // values whether or not char is signed.
  for (char c : id)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return false;
  return true;
}

std::vector<unsigned char> login_message(const std::vector<unsigned char>& nonce) {
  // Sized once and filled with memcpy: GCC 12 misreports vector::insert of
  // a constant-sized prefix as out of bounds.
  std::vector<unsigned char> message(kLoginPrefix.size() + nonce.size());
  std::memcpy(message.data(), kLoginPrefix.data(), kLoginPrefix.size());
  // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
  if (!nonce.empty()) std::memcpy(message.data() + kLoginPrefix.size(), nonce.data(), nonce.size());
  return message;
}

// substr shortens the count to what is there, so a type shorter than the prefix simply compares
// unequal.
bool is_mailbox_frame(std::string_view type) { return type.substr(0, kMailboxPrefix.size()) == kMailboxPrefix; }

std::vector<unsigned char> mailbox_owner_message(std::string_view op, std::string_view mailbox_id_hex,
                                                 std::string_view nonce_hex, std::string_view args) {
  std::string text(kMailboxOwnerPrefix);
  // The prefix already ends in a newline. args comes last, so newlines inside it cannot shift the
  // other fields; op, id and nonce must contain none for the text to stay unambiguous.
  text.append(op).append("\n").append(mailbox_id_hex).append("\n").append(nonce_hex).append("\n").append(args);
  return std::vector<unsigned char>(text.begin(), text.end());
}

bool valid_request_id(const json& id) {
  // Unsigned values are settled first because is_number_integer() is true for them too: 2^64 - 1
  // read as int64_t would turn into -1. Here it is compared at full width and refused, while 2^53
  // itself passes.
  if (id.is_number_unsigned()) return id.get<std::uint64_t>() <= (1ull << 53);
  if (id.is_number_integer()) return id.get<std::int64_t>() >= 0 && id.get<std::int64_t>() <= (1ll << 53);
  // Floats end here, so 1.0 is refused, unlike in sdpMLineIndex. Null is refused too, so a caller
  // has to treat an absent id before asking.
  if (!id.is_string()) return false;
  const auto& s = id.get_ref<const std::string&>();
  // Only the upper length is bounded: an empty string is a valid id.
  if (s.size() > 64) return false;
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return false;
  return true;
}

frame_ptr mailbox_reply_frame(std::string_view type, const json& request_id, std::string_view mailbox_id, json fields,
                              std::string_view nonce) {
  json j{{"type", type}};
  if (!request_id.is_null()) j["requestId"] = request_id;
  if (!mailbox_id.empty()) j["mailboxId"] = mailbox_id;
  // fields is taken by value, so its members can be moved out. Assignment by key means a field
  // named like one set above overwrites it, and the nonce, set afterwards, overrides a field of
  // that name.
  for (auto& [k, v] : fields.items()) j[k] = std::move(v);
  if (!nonce.empty()) j["nonce"] = nonce;
  return make_frame(j);
}

frame_ptr mailbox_error_frame(const json& request_id, std::string_view mailbox_id, std::string_view code,
                              std::string_view message, std::string_view nonce) {
  // Going through the reply builder gives errors the same rules for leaving out an absent request
  // id, mailbox id or nonce.
  return mailbox_reply_frame("mailbox-error", request_id, mailbox_id, json{{"code", code}, {"message", message}},
                             nonce);
}

frame_ptr mailbox_changed_frame(std::string_view mailbox_id) {
  return make_frame(json{{"type", "mailbox-changed"}, {"mailboxId", mailbox_id}});
}

}  // namespace relay::protocol
