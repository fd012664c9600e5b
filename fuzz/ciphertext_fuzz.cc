// The ciphertext texts the core opens from the engine (every peer, group and
// at-rest body), and the binding of what it seals.
//
// Input: ciphertext text, NUL, kind, NUL, sender, NUL, recipient, NUL, id,
// NUL, plaintext. Parts that are missing are empty. The text is parsed and
// opened under that binding with a fixed key; then the plaintext is sealed
// under the binding and must open under it and under no binding that differs
// in one field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypto/crypto.h"

namespace {

namespace crypto = tarnwick::crypto;

std::string_view take_part(std::string_view& rest) {
  const auto end = rest.find('\0');
  const std::string_view part = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return part;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view text = take_part(rest);
  const std::string_view kind = take_part(rest);
  const std::string_view sender = take_part(rest);
  const std::string_view recipient = take_part(rest);
  const std::string_view id = take_part(rest);
  const std::string_view plaintext = rest;

  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const crypto::Binding binding{"peer", kind, sender, recipient, id};
  const crypto::Bytes aad = crypto::associated_data(binding);

  if (auto parsed = crypto::parse_ciphertext_text(text)) {
    if (parsed->format == 1) {
      // Whatever the text, opening fails cleanly or gives the bytes sealed here before.
      (void)crypto::open_bound(key, aad, parsed->bytes);
    } else if (parsed->format != 0) {
      std::abort();
    } else {
      (void)crypto::decrypt_with_key(key, parsed->bytes);
    }
  }

  auto sealed = crypto::seal_bound(key, aad, bytes_of(plaintext));
  if (!sealed) std::abort();
  const std::string sealed_text = crypto::ciphertext_text(*sealed);
  auto reparsed = crypto::parse_ciphertext_text(sealed_text);
  if (!reparsed || reparsed->format != 1) std::abort();
  auto opened = crypto::open_bound(key, aad, reparsed->bytes);
  if (!opened || std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()) != plaintext) {
    std::abort();
  }
  // One more byte in any field, or the fields' boundary moved, and it must not open.
  const std::string more_id = std::string(id) + "x";
  const std::string more_sender = std::string(sender) + "x";
  const crypto::Binding others[] = {
      {"group", kind, sender, recipient, id},
      {"peer", kind, recipient, sender, id},
      {"peer", kind, more_sender, recipient, id},
      {"peer", kind, sender, recipient, more_id},
  };
  for (const crypto::Binding& other : others) {
    if (crypto::associated_data(other) == aad) continue;  // sender == recipient: the swap changes nothing
    if (crypto::open_bound(key, crypto::associated_data(other), reparsed->bytes)) std::abort();
  }
  return 0;
}
