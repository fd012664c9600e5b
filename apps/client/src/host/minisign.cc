/*
 * Turns the text of a minisign key file and signature file into fixed-size structs, and checks a
 * signature against data held in memory. A text that may carry an outer Base64 layer goes through
 * file_text first, then to its parser, and both parsed values go to verify. The parsers judge
 * shape alone: line count, prefixes, decoded lengths and the algorithm tag. Nothing in a
 * Signature, its trusted comment included, is therefore proven until verify succeeds. Failures
 * come back as error values.
 */
#include "host/minisign.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tarnwick::host::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
// The trailing space belongs to this prefix, unlike the one above, so the signed comment text
// starts right after it.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr char kLegacyAlgorithm[kAlgorithmBytes] = {'E', 'd'};
constexpr char kPrehashedAlgorithm[kAlgorithmBytes] = {'E', 'D'};

// The lines are views into `text`, whose storage must outlive them. "a\r\nb\n\n" gives "a" and
// "b"; empty text gives no lines at all.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  // Trailing blank lines are harmless; anything else beyond the expected
  // lines is not.
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Decodes standard Base64 into exactly `out.size()` bytes.
template <std::size_t N>
bool decode_exact(std::string_view text, std::array<std::uint8_t, N>& out) {
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an `end` pointer, libsodium reports success even if it stops early, so the comparison
  // below has to catch trailing characters. Too many bytes overrun `out` and fail here; too few
  // show up in `len`.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  return len == N && end == text.data() + text.size();
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  auto lines = split_lines(text);
  // Two lines pass only if the first is a comment; otherwise both stay and the count below refuses
  // them.
  if (lines.size() == 2 && starts_with(lines[0], kUntrustedPrefix)) {
    lines.erase(lines.begin());
  }
  if (lines.size() != 1) return err("invalid public key: expected a comment line and a key line");
  std::array<std::uint8_t, kKeyLineBytes> raw{};
  if (!decode_exact(lines[0], raw)) return err("invalid public key: the key line is not a minisign key");
  // Keys carry the "Ed" tag even when the signatures they check are "ED", so the prehashed tag is
  // refused here.
  if (std::memcmp(raw.data(), kLegacyAlgorithm, kAlgorithmBytes) != 0) {
    return err("invalid public key: unsupported algorithm");
  }
  PublicKey key;
  std::copy_n(raw.begin() + kAlgorithmBytes, kKeyIdBytes, key.key_id.begin());
  std::copy_n(raw.begin() + kAlgorithmBytes + kKeyIdBytes, kPublicKeyBytes, key.key.begin());
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() != 4) return err("invalid signature: expected four lines");
  if (!starts_with(lines[0], kUntrustedPrefix)) return err("invalid signature: missing untrusted comment");
  std::array<std::uint8_t, kSignatureLineBytes> raw{};
  if (!decode_exact(lines[1], raw)) return err("invalid signature: the signature line is not a minisign signature");
  Signature sig;
  // The tag decides which message verify checks: the file's hash or the file itself.
  if (std::memcmp(raw.data(), kPrehashedAlgorithm, kAlgorithmBytes) == 0) {
    sig.prehashed = true;
  } else if (std::memcmp(raw.data(), kLegacyAlgorithm, kAlgorithmBytes) != 0) {
    return err("invalid signature: unsupported algorithm");
  }
  std::copy_n(raw.begin() + kAlgorithmBytes, kKeyIdBytes, sig.key_id.begin());
  std::copy_n(raw.begin() + kAlgorithmBytes + kKeyIdBytes, kSignatureBytes, sig.signature.begin());
  if (!starts_with(lines[2], kTrustedPrefix)) return err("invalid signature: missing trusted comment");
  const std::string_view comment = lines[2].substr(kTrustedPrefix.size());
  if (comment.size() > kMaxTrustedCommentBytes) return err("invalid signature: trusted comment too long");
  sig.trusted_comment = std::string(comment);
  if (!decode_exact(lines[3], sig.global_signature)) {
    return err("invalid signature: the trusted comment signature is malformed");
  }
  return sig;
}

Status verify(const PublicKey& key, const Signature& signature, std::string_view data) {
  // sodium_init returns 1 when the library is already running, so only a negative value is a
  // failure and calling it each time is fine.
  if (sodium_init() < 0) return err("signature verification failed: libsodium cannot start");
  // The id only names a key and neither signature covers it, so a match proves nothing yet; it
  // gives a mismatch its own error.
  if (sodium_memcmp(key.key_id.data(), signature.key_id.data(), kKeyIdBytes) != 0) {
    return err("signature key id does not match the update key");
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int verified = -1;
  if (signature.prehashed) {
    std::array<unsigned char, kPrehashBytes> hash{};
    crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature.signature.data(), bytes, data.size(), key.key.data());
  }
  if (verified != 0) return err("signature verification failed");

  // Rebuilds the message of the global signature: the 64 signature bytes, then the comment without
  // its prefix. A 34-byte comment makes 98 bytes. Including the signature ties the comment to this
  // one file.
  std::vector<unsigned char> global(kSignatureBytes + signature.trusted_comment.size());
  std::copy(signature.signature.begin(), signature.signature.end(), global.begin());
  std::copy(signature.trusted_comment.begin(), signature.trusted_comment.end(), global.begin() + kSignatureBytes);
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) !=
      0) {
    return err("trusted comment verification failed");
  }
  return ok_status();
}

std::string file_text(std::string_view text) {
  if (starts_with(text, kUntrustedPrefix)) return std::string(text);
  std::string trimmed(text);
  // Trailing line ends would stop the decoder before the end of the text and make good Base64 look
  // bad.
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r' || trimmed.back() == ' ')) {
    trimmed.pop_back();
  }
  // Base64 yields at most 3 bytes for 4 characters, so the input's length is room enough.
  std::string decoded(trimmed.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(), trimmed.data(),
                        trimmed.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != trimmed.data() + trimmed.size()) {
    return std::string(text);
  }
  decoded.resize(len);
  // Decoding alone is not enough: a bare key line is valid Base64 too, and must reach
  // parse_public_key still encoded.
  return starts_with(decoded, kUntrustedPrefix) ? decoded : std::string(text);
}

}  // namespace tarnwick::host::minisign
