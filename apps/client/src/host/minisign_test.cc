/*
 * Exercises the minisign parsers and verify with keys and signatures made on the spot by the test
 * signer. The table tests send text through check, which runs file_text, the parser for each file
 * and then verify, so an expected message also pins down which stage refuses the input. The
 * bit-flip test parses once and then alters the structs, which takes the parsers out of the way
 * and leaves the cryptographic checks to refuse each change. Each test gets its own fixture, with
 * a fresh key_ and the same data_.
 */
#include "host/minisign.h"

#include <gtest/gtest.h>

#include <functional>

#include "host/test_signer.h"

namespace tarnwick::host::minisign {
namespace {

using testing::base64;
using testing::make_key;
using testing::public_key_file;
using testing::signature_file;
using testing::signature_file_from_line;
using testing::signature_line;
using testing::TestKey;

// Parses both files and verifies; the first error wins.
Status check(const std::string& key_text, const std::string& signature_text, std::string_view data) {
  // The key is parsed before the signature, so a case that spoils the key reports the key's error
  // whatever the signature looks like.
  auto key = parse_public_key(file_text(key_text));
  if (!key) return std::move(key).take_error();
  auto signature = parse_signature(file_text(signature_text));
  if (!signature) return std::move(signature).take_error();
  return verify(*key, *signature, data);
}

// Swaps line `index` of a signature or key file.
std::string with_line(const std::string& text, std::size_t index, const std::string& line) {
  // The result ends each line with "\n", even a last line that had none. An index past the end
  // throws from at(), so a mistaken case cannot pass by changing nothing.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    // Without a further newline nl is npos, and substr cuts the huge count down to what is left of
    // the text.
    lines.push_back(text.substr(start, nl - start));
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class Minisign : public ::testing::Test {
 protected:
  TestKey key_ = make_key();
  // 17 + 300 = 317 bytes, longer than the 64-byte hash, so the two signing modes cover clearly
  // different messages.
  std::string data_ = "the release file\n" + std::string(300, 'x');
};

// Both algorithms must pass in each accepted shape: plain files, whole files in Base64, a bare key
// line with CRLF line ends in the signature, and files followed by blank lines.
TEST_F(Minisign, AcceptsGoodSignaturesInEveryForm) {
  for (const bool prehashed : {true, false}) {
    const std::string sig = signature_file(key_, data_, prehashed);
    std::string crlf;
    for (const char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // Drops the comment line, leaving the key line alone.
    const std::string key_line = public_key_file(key_).substr(public_key_file(key_).find('\n') + 1);
    const std::pair<std::string, std::string> forms[] = {
        {public_key_file(key_), sig},
        {base64(public_key_file(key_)), base64(sig)},
        {key_line, crlf},
        {public_key_file(key_) + "\n\n", sig + "\n"},
    };
    for (const auto& [key_text, sig_text] : forms) {
      const auto result = check(key_text, sig_text, data_);
      EXPECT_TRUE(result.ok()) << (prehashed ? "ED " : "Ed ") << result.error() << "\n" << key_text;
    }
    auto parsed = parse_signature(sig);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->prehashed, prehashed);
    EXPECT_EQ(parsed->trusted_comment, "timestamp:1700000000\tfile:tarnwick");
  }
  // An empty file can be signed as well; its hash is still a full-length message.
  EXPECT_TRUE(check(public_key_file(key_), signature_file(key_, "", true), "").ok());
}

TEST_F(Minisign, RefusesBadSignatures) {
  // These are the raw 74 bytes before Base64: the tag at 0, the key id at 2 and the signature from
  // 10 on. The cases below edit it by those offsets.
  const std::string good_line = signature_line(key_, data_, true);
  const std::string comment = "timestamp:1700000000\tfile:tarnwick";
  TestKey other = make_key();
  TestKey same_id_other_key = make_key();
  // With the ids equal, the id comparison passes and the signature check itself has to refuse the
  // key.
  same_id_other_key.key_id = key_.key_id;

  struct Case {
    const char* name;
    std::function<void(std::string& key, std::string& sig, std::string& data)> change;
    const char* error;
  };
  // Each change starts from a valid set and spoils one thing. The lambdas that capture by
  // reference use the locals above, which outlive the table.
  const Case cases[] = {
      {"tampered file", [](auto&, auto&, auto& data) { data[3] ^= 1; }, "signature verification failed"},
      {"longer file", [](auto&, auto&, auto& data) { data += "!"; }, "signature verification failed"},
      {"legacy, tampered file",
       [&](auto&, auto& sig, auto& data) {
         // Signs before the byte is changed; the other order would produce a valid signature over
         // the changed data.
         sig = signature_file(key_, data, false);
         data.back() ^= 1;
       },
       "signature verification failed"},
      {"tampered signature",
       [&](auto&, auto& sig, auto&) {
         std::string line = good_line;
         // Byte 20 is byte 10 of the signature, past the tag and key id, so parsing and the id
         // check still succeed.
         line[20] ^= 1;
         sig = with_line(sig, 1, base64(line));
       },
       "signature verification failed"},
      {"ED switched to Ed",
       [&](auto&, auto& sig, auto&) {
         std::string line = good_line;
         // The line still parses, but verify now checks the signature against the file's bytes
         // instead of their hash.
         line[1] = 'd';
         sig = signature_file_from_line(key_, line, comment);
       },
       "signature verification failed"},
      {"tampered trusted comment",
       [&](auto&, auto& sig, auto&) { sig = with_line(sig, 2, "trusted comment: timestamp:1700000000\tfile:other"); },
       "trusted comment verification failed"},
      {"tampered global signature",
       [&](auto&, auto& sig, auto&) {
         // 64 bytes is the right length, so the parser accepts the line and the refusal has to
         // come from verify.
         std::string global(crypto_sign_BYTES, '\x01');
         sig = with_line(sig, 3, base64(global));
       },
       "trusted comment verification failed"},
      {"wrong key id", [&](auto& key, auto&, auto&) { key = public_key_file(other); },
       "signature key id does not match the update key"},
      {"wrong key, same key id", [&](auto& key, auto&, auto&) { key = public_key_file(same_id_other_key); },
       "signature verification failed"},
      {"truncated file", [](auto&, auto& sig, auto&) { sig = sig.substr(0, sig.find("trusted comment:")); },
       "invalid signature: expected four lines"},
      {"empty", [](auto&, auto& sig, auto&) { sig.clear(); }, "invalid signature: expected four lines"},
      {"extra line", [](auto&, auto& sig, auto&) { sig += "more\n"; }, "invalid signature: expected four lines"},
      {"garbled signature line", [](auto&, auto& sig, auto&) { sig = with_line(sig, 1, "RUR!!notbase64"); },
       "invalid signature: the signature line is not a minisign signature"},
      {"short signature line", [&](auto&, auto& sig, auto&) { sig = with_line(sig, 1, base64(good_line.substr(1))); },
       "invalid signature: the signature line is not a minisign signature"},
      {"long signature line", [&](auto&, auto& sig, auto&) { sig = with_line(sig, 1, base64(good_line + "x")); },
       "invalid signature: the signature line is not a minisign signature"},
      {"unknown algorithm",
       [&](auto&, auto& sig, auto&) { sig = with_line(sig, 1, base64("Xy" + good_line.substr(2))); },
       "invalid signature: unsupported algorithm"},
      {"no untrusted comment", [](auto&, auto& sig, auto&) { sig = with_line(sig, 0, "comment: x"); },
       "invalid signature: missing untrusted comment"},
      {"no trusted comment", [](auto&, auto& sig, auto&) { sig = with_line(sig, 2, "comment: x"); },
       "invalid signature: missing trusted comment"},
      {"overlong trusted comment",
       [](auto&, auto& sig, auto&) { sig = with_line(sig, 2, "trusted comment: " + std::string(2000, 'c')); },
       "invalid signature: trusted comment too long"},
      {"garbled global signature", [](auto&, auto& sig, auto&) { sig = with_line(sig, 3, "AAAA"); },
       "invalid signature: the trusted comment signature is malformed"},
      {"garbled key", [](auto& key, auto&, auto&) { key = with_line(key, 1, "RWQ@@@"); },
       "invalid public key: the key line is not a minisign key"},
      {"key with the ED tag",
       [&](auto& key, auto&, auto&) {
         // A bare key line with no comment: file_text decodes it, finds no comment prefix and
         // hands it back unchanged. It has the full 42 bytes, so only the tag is wrong.
         key = base64("ED" + std::string(testing::view(key_.key_id)) + std::string(testing::view(key_.public_key)));
       },
       "invalid public key: unsupported algorithm"},
      {"key file with three lines", [](auto& key, auto&, auto&) { key += "extra\n"; },
       "invalid public key: expected a comment line and a key line"},
      {"empty key", [](auto& key, auto&, auto&) { key.clear(); },
       "invalid public key: expected a comment line and a key line"},
  };
  // Fresh copies for each case keep one change from leaking into the next.
  for (const auto& c : cases) {
    std::string key = public_key_file(key_);
    std::string sig = signature_file_from_line(key_, good_line, comment);
    std::string data = data_;
    c.change(key, sig, data);
    const auto result = check(key, sig, data);
    // Stops at the first input wrongly accepted, since there would be no error text to compare.
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

// Every single-bit change to the signed bytes, the signature line or the
// global signature must be caught.
TEST_F(Minisign, EveryFlippedBitIsRefused) {
  auto key = parse_public_key(public_key_file(key_));
  ASSERT_TRUE(key.ok());
  for (const bool prehashed : {true, false}) {
    auto good = parse_signature(signature_file(key_, data_, prehashed));
    ASSERT_TRUE(good.ok());
    // Without this check, a signature that never verified would make the refusals below pass for
    // the wrong reason.
    ASSERT_TRUE(verify(*key, *good, data_).ok());
    // Samples the file instead of trying all its bits: 46 positions from 0 to 315. As 7 and 8
    // share no factor, i % 8 runs through all eight bit positions.
    for (std::size_t i = 0; i < data_.size(); i += 7) {
      std::string data = data_;
      data[i] = static_cast<char>(data[i] ^ (1 << (i % 8)));
      EXPECT_FALSE(verify(*key, *good, data).ok()) << i;
    }
    // Covers all 512 bits of each signature. For i = 13 the flipped bit is bit 5 of byte 1.
    for (std::size_t i = 0; i < kSignatureBytes * 8; ++i) {
      Signature sig = *good;
      sig.signature[i / 8] = static_cast<std::uint8_t>(sig.signature[i / 8] ^ (1U << (i % 8)));
      EXPECT_FALSE(verify(*key, sig, data_).ok()) << i;
      // Restores the good signature first, so that the global signature is the only thing changed.
      sig = *good;
      sig.global_signature[i / 8] = static_cast<std::uint8_t>(sig.global_signature[i / 8] ^ (1U << (i % 8)));
      EXPECT_FALSE(verify(*key, sig, data_).ok()) << i;
    }
  }
}

}  // namespace
}  // namespace tarnwick::host::minisign
