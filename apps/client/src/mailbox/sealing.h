// Sealed envelopes for a peer's mailbox on a relay, and the arithmetic of the
// mailbox keys they are sealed to.
//
// A mailbox key is an X25519 pair of the mailbox's owner, valid for one period
// and signed by the owner's identity key. A sender seals each envelope with a
// fresh ephemeral X25519 pair to the owner's key valid at that moment; the
// relay stores the envelope, which names only the mailbox key it was sealed
// to. Inside are the sender's PeerId, the recipient's PeerId and the frame,
// all signed by the sender, so neither the relay nor a third peer can pass an
// envelope off as someone else's, or a frame written for one peer as written
// for another.
//
// An envelope is
//
//   "TWM" 0x01 || key id (16 bytes) || ephemeral public key (32)
//     || nonce (12) || ChaCha20-Poly1305(inner) || tag (16)
//
// under HKDF-SHA256(X25519(ephemeral, mailbox key), info kSealLabel ||
// field(ephemeral public) || field(mailbox public)), with the first 52 bytes
// as associated data. The inner text is field(envelope id) || field(sender)
// || field(recipient) || field(key id) || field(sent at) || field(frame) ||
// field(signature), the signature being Ed25519 by the sender over
// kEnvelopeLabel followed by the same fields but the last.
//
// Keys rotate every period. A sender seals only to a key whose period holds
// its present time, a relay drops an envelope after its time to live, so once
// a key's period has ended plus the time to live (plus the clock skew we allow)
// no envelope can still need its private key, and the owner deletes it: a
// relay that keeps copies cannot open them even with the identity key later.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/crypto.h"
#include "util/result.h"

namespace tarnwick::mailbox {

using crypto::Bytes;

inline constexpr std::int64_t kDay = 86400;
// How long one mailbox key is what senders seal to.
inline constexpr std::int64_t kKeyPeriodSeconds = 7 * kDay;
// The longest an envelope can wait on a relay (the relay's default).
inline constexpr std::int64_t kEnvelopeTtlSeconds = 14 * kDay;
// How far two clocks may disagree, either way.
inline constexpr std::int64_t kClockSkewSeconds = 3600;
// Keys published ahead, so that a peer who is away for weeks still holds a
// key valid when it writes (the current one and three to come).
inline constexpr int kKeysAhead = 4;

inline constexpr std::size_t kKeyIdBytes = 16;
inline constexpr std::size_t kEnvelopeIdBytes = 16;
inline constexpr std::size_t kHeaderBytes = 4 + kKeyIdBytes + 32;
inline constexpr std::array<std::uint8_t, 4> kMagic = {'T', 'W', 'M', 1};

// Domain labels: each signature or key made here covers a message that
// starts with its own label, so none can stand for another.
inline constexpr std::string_view kKeyRecordLabel = "tarnwick-mailbox-key:v1";
inline constexpr std::string_view kInfoLabel = "tarnwick-mailbox-info:v1";
inline constexpr std::string_view kEnvelopeLabel = "tarnwick-mailbox-envelope:v1";
inline constexpr std::string_view kSealLabel = "tarnwick-mailbox-seal:v1";
// What the relay checks owner operations against (apps/relay/README.md).
inline constexpr std::string_view kOwnerLabel = "tarnwick-mailbox-owner-v1";

// A mailbox key as its owner publishes it.
struct KeyRecord {
  std::string owner;       // PeerId of the mailbox's owner
  std::string key_id;      // 32 lower-case hex digits
  std::string public_hex;  // 64 lower-case hex digits
  std::int64_t valid_from = 0;
  std::int64_t valid_until = 0;
  std::string signature;  // 128 hex digits, by `owner`
};

// The bytes a key record's signature covers.
Bytes key_record_message(const KeyRecord& record);
// The bytes a mailbox info's signature covers: kInfoLabel || text.
Bytes info_message(std::string_view text);

// True when the record is well formed and signed by its owner.
bool key_record_signed(const KeyRecord& record);

// Whether a sender may seal to `record` at `now`: its period has begun (give
// or take the skew) and has not ended.
bool usable_for_sealing(const KeyRecord& record, std::int64_t now);

// Whether the private key of a key valid until `valid_until` can go at `now`.
bool deletable(std::int64_t valid_until, std::int64_t now);

// The periods [from, until) to create so that keys cover `now` up to
// kKeysAhead periods on, after the existing keys, which end at
// `last_until` (none when there are none). A gap is not filled backwards:
// a new run starts at `now`.
struct Window {
  std::int64_t valid_from;
  std::int64_t valid_until;
  bool operator==(const Window&) const = default;
};
std::vector<Window> windows_to_create(std::int64_t now, std::optional<std::int64_t> last_until);

// The sender's side. `signing_secret` is libsodium's 64-byte signing key.
struct Sealed {
  Bytes envelope;
  std::string envelope_id;
};
Result<Sealed> seal(const KeyRecord& key, std::span<const std::uint8_t, 64> signing_secret, std::string_view sender,
                    std::int64_t sent_at, std::string_view frame);

// The key id an envelope names (before anything is opened). Errors:
// "envelope too short", "not a mailbox envelope".
Result<std::string> envelope_key_id(std::span<const std::uint8_t> envelope);

// The recipient's side, with the private key the envelope names. Errors:
// "envelope does not open" (tampered, or another key), "malformed envelope",
// "envelope for another recipient", "envelope signature invalid".
struct Opened {
  std::string envelope_id;
  std::string sender;
  std::string recipient;
  std::string key_id;
  std::int64_t sent_at = 0;
  std::string frame;
};
Result<Opened> open(std::span<const std::uint8_t> envelope, std::span<const std::uint8_t, 32> mailbox_secret,
                    std::string_view recipient);

// The text the relay's owner operations are signed over.
std::string owner_message(std::string_view op, std::string_view mailbox_id, std::string_view nonce,
                          std::string_view args);

}  // namespace tarnwick::mailbox
