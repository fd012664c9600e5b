// The minisign readers the updater runs on what the release feed serves:
// the public key (as built in or configured) and the signature file, each
// as text or as Base64 of it, and then the verification over the file.
//
// Input: public-key text, NUL, signature text, NUL, the signed data. Parts
// that are missing are empty.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/minisign.h"

namespace {

std::string_view take_part(std::string_view& rest) {
  const auto end = rest.find('\0');
  const std::string_view part = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace minisign = tarnwick::host::minisign;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view key_text = take_part(rest);
  const std::string_view signature_text = take_part(rest);

  const auto key = minisign::parse_public_key(minisign::file_text(key_text));
  const auto signature = minisign::parse_signature(minisign::file_text(signature_text));
  // The raw texts too: file_text passes most of them through unchanged, but
  // not the ones that happen to be Base64.
  (void)minisign::parse_public_key(key_text);
  (void)minisign::parse_signature(signature_text);
  if (key && signature) (void)minisign::verify(*key, *signature, rest);
  return 0;
}
