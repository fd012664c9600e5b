/*
 * Signs, encrypts and opens mailbox envelopes, checks signed key records and works out when keys
 * are made and dropped. seal checks the record, signs the fields, then encrypts them under a key
 * from envelope_key. open runs the same steps backwards and checks recipient and signature last.
 * Both sides build the signed bytes and the key through the same helpers, so a change to a label
 * or a field order must reach both. No state is kept here: callers pass the times, keys and ids
 * in.
 */
#include "mailbox/sealing.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>

#include "util/hex.h"

namespace tarnwick::mailbox {
namespace {

void append_label(Bytes& out, std::string_view label) { out.insert(out.end(), label.begin(), label.end()); }

// One exact length and one letter case give each id a single spelling, so ids can be compared as
// plain strings, as open does with the key id.
bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A 32-byte Ed25519 public key from a PeerId, when it is one.
std::optional<std::array<std::uint8_t, 32>> peer_key(std::string_view peer_id) {
  if (!is_lower_hex(peer_id, 64)) return std::nullopt;
  auto decoded = from_hex(peer_id);
  if (!decoded || decoded->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::copy(decoded->begin(), decoded->end(), key.begin());
  if (!crypto::is_edwards_point(key)) return std::nullopt;
  return key;
}

// seal signs these bytes and open rebuilds them to verify, so order and encoding must stay fixed.
// Each field carries its length: "ab","c" and "a","bc" give different bytes.
Bytes envelope_signed(std::string_view envelope_id, std::string_view sender, std::string_view recipient,
                      std::string_view key_id, std::string_view sent_at, std::string_view frame) {
  Bytes out;
  append_label(out, kEnvelopeLabel);
  crypto::append_fields(out, {envelope_id, sender, recipient, key_id, sent_at, frame});
  return out;
}

// The symmetric key of one envelope. False when the shared secret is all
// zeros (a public key of small order).
bool envelope_key(std::span<const std::uint8_t, 32> secret, std::span<const std::uint8_t, 32> their_public,
                  std::span<const std::uint8_t, 32> ephemeral_public, std::span<const std::uint8_t, 32> mailbox_public,
                  crypto::Key& out) {
  crypto::Secret<32> shared;
  // seal passes the ephemeral secret with the mailbox public key, open the mailbox secret with the
  // ephemeral public key; X25519 gives both the same shared value.
  if (crypto_scalarmult(shared.data(), secret.data(), their_public.data()) != 0) return false;
  Bytes info;
  append_label(info, kSealLabel);
  const std::string eph(ephemeral_public.begin(), ephemeral_public.end());
  const std::string mb(mailbox_public.begin(), mailbox_public.end());
  // Ordered by role, not by whose side is calling; otherwise sealing and opening would derive
  // different keys.
  crypto::append_fields(info, {eph, mb});
  Bytes key = crypto::hkdf_sha256({}, shared.span(), info, 32);
  std::copy(key.begin(), key.end(), out.bytes.begin());
  sodium_memzero(key.data(), key.size());
  return true;
}

// Reads field(x) texts from `in`; nullopt when they do not fill it exactly.
std::optional<std::vector<std::string>> read_fields(std::span<const std::uint8_t> in, std::size_t count) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // `at` stays within in.size(), so the subtraction cannot wrap. Testing at + length instead
    // could overflow.
    if (in.size() - at < 4) return std::nullopt;
    // Big-endian length: bytes 00 00 01 02 give 258.
    const std::size_t length = (std::size_t{in[at]} << 24U) | (std::size_t{in[at + 1]} << 16U) |
                               (std::size_t{in[at + 2]} << 8U) | std::size_t{in[at + 3]};
    at += 4;
    if (in.size() - at < length) return std::nullopt;
    fields.emplace_back(in.begin() + static_cast<std::ptrdiff_t>(at),
                        in.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  if (at != in.size()) return std::nullopt;
  return fields;
}

std::optional<std::int64_t> parse_decimal(std::string_view text) {
  std::int64_t value = 0;
  // Eighteen digits reach at most 999999999999999999, which fits in an int64. from_chars accepts a
  // minus sign, so negatives are refused below, and "12x" fails because parsing stops before the
  // end.
  if (text.empty() || text.size() > 18) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

Bytes key_record_message(const KeyRecord& record) {
  Bytes out;
  append_label(out, kKeyRecordLabel);
  crypto::append_fields(out, {record.owner, record.key_id, record.public_hex, std::to_string(record.valid_from),
                              std::to_string(record.valid_until)});
  return out;
}

Bytes info_message(std::string_view text) {
  Bytes out;
  append_label(out, kInfoLabel);
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// The owner's PeerId is itself the verifying key, so no lookup is needed. True says that this
// owner signed the record, not that the owner is the peer the caller had in mind.
bool key_record_signed(const KeyRecord& record) {
  auto owner = peer_key(record.owner);
  if (!owner || !is_lower_hex(record.key_id, 2 * kKeyIdBytes) || !is_lower_hex(record.public_hex, 64)) return false;
  if (record.valid_until <= record.valid_from) return false;
  auto signature = from_hex(record.signature);
  // The verify call takes a bare pointer and reads 64 bytes, so the size must be settled first.
  if (!signature || signature->size() != crypto_sign_BYTES) return false;
  const Bytes message = key_record_message(record);
  return crypto_sign_verify_detached(signature->data(), message.data(), message.size(), owner->data()) == 0;
}

// The skew widens the start but not the end: with valid_from 1000000, 996400 passes and 996399
// does not. deletable counts from valid_until, so accepting later seals here would mean keeping
// private keys longer too.
bool usable_for_sealing(const KeyRecord& record, std::int64_t now) {
  return record.valid_from - kClockSkewSeconds <= now && now < record.valid_until;
}

bool deletable(std::int64_t valid_until, std::int64_t now) {
  return now >= valid_until + kEnvelopeTtlSeconds + kClockSkewSeconds;
}

std::vector<Window> windows_to_create(std::int64_t now, std::optional<std::int64_t> last_until) {
  std::vector<Window> out;
  std::int64_t from = last_until && *last_until > now ? *last_until : now;
  // Until kKeysAhead keys are valid at `now`, the last of them for at least
  // kKeysAhead - 1 whole periods more.
  while (from <= now + (kKeysAhead - 1) * kKeyPeriodSeconds) {
    out.push_back({from, from + kKeyPeriodSeconds});
    from += kKeyPeriodSeconds;
  }
  return out;
}

// `sender` must be the PeerId belonging to signing_secret. The two are not compared here, and a
// mismatch shows up as "envelope signature invalid" in open.
Result<Sealed> seal(const KeyRecord& key, std::span<const std::uint8_t, 64> signing_secret, std::string_view sender,
                    std::int64_t sent_at, std::string_view frame) {
  // Comes first because the period and public key count for nothing until the signature holds. It
  // also fixes public_hex at 64 digits, so the copy below fills exactly 32 bytes.
  if (!key_record_signed(key)) return err("mailbox key not signed by its owner");
  if (!usable_for_sealing(key, sent_at)) return err("mailbox key not valid now");
  auto key_id = from_hex(key.key_id);
  auto mailbox_public_bytes = from_hex(key.public_hex);
  if (!key_id || !mailbox_public_bytes) return err("mailbox key not signed by its owner");
  std::array<std::uint8_t, 32> mailbox_public{};
  std::copy(mailbox_public_bytes->begin(), mailbox_public_bytes->end(), mailbox_public.begin());

  std::array<std::uint8_t, kEnvelopeIdBytes> id_bytes{};
  randombytes_buf(id_bytes.data(), id_bytes.size());
  const std::string envelope_id = to_hex(id_bytes);
  const std::string sent = std::to_string(sent_at);
  const Bytes signed_part = envelope_signed(envelope_id, sender, key.owner, key.key_id, sent, frame);
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, signed_part.data(), signed_part.size(), signing_secret.data());

  Bytes inner;
  // open reads these by position, f[0] to f[6], so both must change together.
  crypto::append_fields(inner, {envelope_id, sender, key.owner, key.key_id, sent, frame, to_hex(signature)});

  crypto::Secret<32> ephemeral_secret;
  std::array<std::uint8_t, 32> ephemeral_public{};
  crypto_box_keypair(ephemeral_public.data(), ephemeral_secret.data());
  crypto::Key envelope_secret;
  if (!envelope_key(ephemeral_secret.span(), mailbox_public, ephemeral_public, mailbox_public, envelope_secret)) {
    sodium_memzero(inner.data(), inner.size());
    return err("mailbox key of small order");
  }
  Bytes envelope(kMagic.begin(), kMagic.end());
  envelope.insert(envelope.end(), key_id->begin(), key_id->end());
  envelope.insert(envelope.end(), ephemeral_public.begin(), ephemeral_public.end());
  // At this point `envelope` holds just the 52-byte header, which is bound in as associated data.
  // The ciphertext is appended afterwards.
  auto sealed = crypto::seal_bound(envelope_secret.span(), envelope, inner);
  // The plaintext is wiped before the result is checked, so the failure path is covered as well.
  sodium_memzero(inner.data(), inner.size());
  if (!sealed) return err(sealed.error());
  envelope.insert(envelope.end(), sealed->begin(), sealed->end());
  return Sealed{std::move(envelope), envelope_id};
}

Result<std::string> envelope_key_id(std::span<const std::uint8_t> envelope) {
  // 52 + 12 + 16 = 80 bytes at least. The reads below and the fixed offsets in open rely on this.
  if (envelope.size() < kHeaderBytes + crypto::kNonceBytes + crypto::kTagBytes) return err("envelope too short");
  if (!std::equal(kMagic.begin(), kMagic.end(), envelope.begin())) return err("not a mailbox envelope");
  return to_hex(envelope.subspan(4, kKeyIdBytes));
}

Result<Opened> open(std::span<const std::uint8_t> envelope, std::span<const std::uint8_t, 32> mailbox_secret,
                    std::string_view recipient) {
  auto key_id = envelope_key_id(envelope);
  if (!key_id) return err(key_id.error());
  std::array<std::uint8_t, 32> ephemeral_public{};
  std::copy_n(envelope.begin() + 4 + kKeyIdBytes, 32, ephemeral_public.begin());
  std::array<std::uint8_t, 32> mailbox_public{};
  // The public half is recomputed from the secret, so the caller needs just the private key. A
  // wrong one derives another key and decryption fails.
  crypto_scalarmult_base(mailbox_public.data(), mailbox_secret.data());
  crypto::Key envelope_secret;
  if (!envelope_key(mailbox_secret, ephemeral_public, ephemeral_public, mailbox_public, envelope_secret)) {
    return err("envelope does not open");
  }
  auto inner = crypto::open_bound(envelope_secret.span(), envelope.first(kHeaderBytes), envelope.subspan(kHeaderBytes));
  if (!inner) return err("envelope does not open");
  auto fields = read_fields(*inner, 7);
  // read_fields has made its own copies, so the buffer can be wiped before its result is looked
  // at.
  sodium_memzero(inner->data(), inner->size());
  if (!fields) return err("malformed envelope");
  const std::vector<std::string>& f = *fields;
  auto sent_at = parse_decimal(f[4]);
  // The key id under the signature must match the one in the header, so signed fields cannot be
  // wrapped again under a different mailbox key.
  if (!is_lower_hex(f[0], 2 * kEnvelopeIdBytes) || !sent_at || f[3] != *key_id) return err("malformed envelope");
  if (f[2] != recipient) return err("envelope for another recipient");
  auto sender_key = peer_key(f[1]);
  auto signature = from_hex(f[6]);
  if (!sender_key || !signature || signature->size() != crypto_sign_BYTES) return err("envelope signature invalid");
  // Uses the sent-at text as received, not the parsed number: "007" parses to 7, but the signature
  // covers "007".
  const Bytes signed_part = envelope_signed(f[0], f[1], f[2], f[3], f[4], f[5]);
  if (crypto_sign_verify_detached(signature->data(), signed_part.data(), signed_part.size(), sender_key->data()) != 0) {
    return err("envelope signature invalid");
  }
  return Opened{f[0], f[1], f[2], f[3], *sent_at, f[5]};
}

// Newlines separate the parts without escaping, so `args` comes last and may hold its own, as in
// "0\n50"; one in an earlier part would shift the rest.
std::string owner_message(std::string_view op, std::string_view mailbox_id, std::string_view nonce,
                          std::string_view args) {
  std::string out(kOwnerLabel);
  out += '\n';
  out += op;
  out += '\n';
  out += mailbox_id;
  out += '\n';
  out += nonce;
  out += '\n';
  out += args;
  return out;
}

}  // namespace tarnwick::mailbox
