// The cryptographic commands (and sign_relay_challenge) through the command
// layer, and a round trip through the real `tarnwick --stdio`.
#include "lib/commands/crypto.h"

#include <gtest/gtest.h>

#include <sstream>

#include "crypto/crypto.h"
#include "identity/credential.h"
#include "lib/commands/test_client.h"
#include "test_support.h"
#include "util/hex.h"

namespace tarnwick::crypto {
namespace {

using testing::TempDir;

struct Client : testing::CommandClient {
  std::string x25519() { return text("get_x25519_public_key"); }
};

// Two peers, set up once for the whole file (each setup runs Argon2id).
class CryptoCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a = new Client();
    b = new Client();
    a->setup("alice", "alice-password");
    b->setup("bob", "bob-password");
  }
  static void TearDownTestSuite() {
    delete a;
    delete b;
  }
  static Client* a;
  static Client* b;
};
Client* CryptoCommands::a = nullptr;
Client* CryptoCommands::b = nullptr;

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(CryptoCommandsLocked, NeedTheIdentity) {
  Client c;
  const std::pair<const char*, Json> calls[] = {
      {"get_x25519_public_key", Json::object()},
      {"sign_key_exchange", {{"x25519PublicHex", ""}}},
      {"encrypt_for_peer",
       {{"remoteX25519PublicHex", "zz"}, {"remotePeerId", "p"}, {"plaintext", "x"}, {"messageId", "m"}, {"kind", "k"}}},
      {"decrypt_from_peer",
       {{"remoteX25519PublicHex", "zz"},
        {"remotePeerId", "p"},
        {"ciphertextHex", "zz"},
        {"senderPeerId", "p"},
        {"messageId", "m"},
        {"kind", "k"},
        {"fromStore", false}}},
      {"encrypt_at_rest", {{"plaintextHex", "zz"}, {"kind", "k"}, {"recordId", "r"}}},
      {"decrypt_at_rest", {{"ciphertextHex", "zz"}, {"kind", "k"}, {"recordId", "r"}}},
      {"sign_relay_challenge", {{"nonceHex", "zz"}}},
  };
  for (const auto& [command, args] : calls) EXPECT_EQ(c.fail(command, args), "No identity loaded") << command;
  // The lock-free ones work without an identity.
  EXPECT_EQ(c.text("generate_group_key").size(), 64U);
  EXPECT_EQ(
      c.fail("verify_key_exchange", {{"senderEd25519PubHex", "00"}, {"x25519PublicHex", ""}, {"signatureHex", ""}}),
      "ed25519 public key must be 32 bytes");

  try {
    auto lock = c.state->lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  for (const auto& [command, args] : calls) {
    EXPECT_EQ(c.fail(command, args), "poisoned lock: another task failed inside") << command;
  }
}

TEST_F(CryptoCommands, X25519KeyIsTheIdentitys) {
  auto id = identity::credential::derive_identity("alice", "alice-password");
  EXPECT_EQ(a->x25519(), to_hex((*id)->x25519_public));
  EXPECT_EQ(a->peer_id(), (*id)->public_key_hex());
}

TEST_F(CryptoCommands, SignAndVerifyKeyExchange) {
  const std::string x = a->x25519();
  const std::string signature = a->text("sign_key_exchange", {{"x25519PublicHex", x}});
  ASSERT_EQ(signature.size(), 128U);
  EXPECT_EQ(a->text("sign_key_exchange", {{"x25519PublicHex", upper(x)}}), signature) << "either case accepted";
  const std::string pk = a->peer_id();
  // Signatures made without the key-exchange prefix: over nothing, and over the bare key.
  auto bare = [](const Bytes& message) {
    auto id = identity::credential::derive_identity("alice", "alice-password");
    std::array<std::uint8_t, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), (*id)->ed25519_secret.data());
    return to_hex(sig);
  };
  const std::string empty_sig = bare(Bytes{});
  const std::string bare_sig = bare(*from_hex(x));

  std::string flipped = signature;
  flipped[0] = flipped[0] == '0' ? '1' : '0';
  std::string small_order(64, '0');
  small_order[0] = '0';
  small_order[1] = '1';  // y = 1: the neutral element, a valid point of small order
  std::string not_a_point(64, '0');
  not_a_point[1] = '2';  // y = 2: no x on the curve
  struct Case {
    const char* name;
    std::string pk, x, sig;
    std::optional<bool> result;
    const char* error;
  };
  const Case cases[] = {
      {"valid", pk, x, signature, true, nullptr},
      {"valid, upper case", upper(pk), upper(x), upper(signature), true, nullptr},
      {"empty message", pk, "", empty_sig, false, nullptr},
      {"bare signature over the key, without the prefix", pk, x, bare_sig, false, nullptr},
      {"altered signature", pk, x, flipped, false, nullptr},
      {"signature over another key", pk, b->x25519(), signature, false, nullptr},
      {"another signer", b->peer_id(), x, signature, false, nullptr},
      {"small-order key", small_order, x, signature, false, nullptr},
      {"pk odd hex", pk.substr(1), x, signature, std::nullopt, "invalid ed25519 public key hex: odd length 63"},
      {"pk bad char", "g" + pk.substr(1), x, signature, std::nullopt,
       "invalid ed25519 public key hex: invalid character 'g' at position 0"},
      {"pk 31 bytes", pk.substr(2), x, signature, std::nullopt, "ed25519 public key must be 32 bytes"},
      {"pk 33 bytes", pk + "00", x, signature, std::nullopt, "ed25519 public key must be 32 bytes"},
      {"pk not a point", not_a_point, x, signature, std::nullopt, "invalid ed25519 public key: "},
      {"x bad hex", pk, "abc", signature, std::nullopt, "invalid x25519 public key hex: odd length 3"},
      {"signature bad hex", pk, x, "xy", std::nullopt, "invalid signature hex: invalid character 'x' at position 0"},
      {"signature 63 bytes", pk, x, signature.substr(2), std::nullopt, "signature must be 64 bytes"},
      {"signature 65 bytes", pk, x, signature + "00", std::nullopt, "signature must be 64 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json args{{"senderEd25519PubHex", c.pk}, {"x25519PublicHex", c.x}, {"signatureHex", c.sig}};
    if (c.result) {
      EXPECT_EQ(b->ok("verify_key_exchange", args), *c.result);
    } else {
      const std::string error = b->fail("verify_key_exchange", args);
      EXPECT_TRUE(starts_with(error, c.error)) << error;
      if (std::string(c.error).back() != ' ') {
        EXPECT_EQ(error, c.error);
      }
    }
  }
  const std::pair<std::string, const char*> errors[] = {
      {"abc", "invalid x25519 public key hex: odd length 3"},
      {"0z", "invalid x25519 public key hex: invalid character 'z' at position 1"},
      {"", "x25519 public key must be 32 bytes"},
      {x.substr(2), "x25519 public key must be 32 bytes"},
      {x + "00", "x25519 public key must be 32 bytes"},
      {std::string(2048, 'a'), "x25519 public key must be 32 bytes"},
  };
  for (const auto& [hex, error] : errors) {
    EXPECT_EQ(a->fail("sign_key_exchange", {{"x25519PublicHex", hex}}), error) << hex.size() << " hex digits";
  }
}

TEST_F(CryptoCommands, PeerEncryption) {
  const std::string pa = a->peer_id(), pb = b->peer_id(), xa = a->x25519(), xb = b->x25519();
  const std::string id1 = "01HZZZZZZZZZZZZZZZZZZZZZZ1", id2 = "01HZZZZZZZZZZZZZZZZZZZZZZ2";
  auto enc = [&](Client* from, const std::string& remote_x, const std::string& remote_id, const std::string& text,
                 const std::string& message_id = "01HZZZZZZZZZZZZZZZZZZZZZZ1", const std::string& kind = "message") {
    return from->text("encrypt_for_peer", {{"remoteX25519PublicHex", remote_x},
                                           {"remotePeerId", remote_id},
                                           {"plaintext", text},
                                           {"messageId", message_id},
                                           {"kind", kind}});
  };
  // B opening what `sender` wrote in the conversation with `remote_id`.
  auto dec_args = [&](const std::string& remote_x, const std::string& remote_id, const std::string& hex,
                      const std::string& sender = "", const std::string& message_id = "01HZZZZZZZZZZZZZZZZZZZZZZ1",
                      const std::string& kind = "message", bool from_store = false) {
    return Json{{"remoteX25519PublicHex", remote_x},
                {"remotePeerId", remote_id},
                {"ciphertextHex", hex},
                {"senderPeerId", sender.empty() ? remote_id : sender},
                {"messageId", message_id},
                {"kind", kind},
                {"fromStore", from_store}};
  };
  const std::string message = "h\xc3\xa9llo \xf0\x9f\x91\x8b";
  const std::string c1 = enc(a, xb, pb, message);
  const std::string c2 = enc(a, xb, pb, message);
  EXPECT_NE(c1, c2) << "fresh nonce";
  ASSERT_TRUE(starts_with(c1, "v1:"));
  EXPECT_EQ(c1.size(), 3 + 2 * (message.size() + 28));
  EXPECT_EQ(c1.substr(3).find_first_not_of("0123456789abcdef"), std::string::npos) << "lower-case hex";
  EXPECT_EQ(b->ok("decrypt_from_peer", dec_args(xa, pa, c1)), message);
  EXPECT_EQ(b->ok("decrypt_from_peer", dec_args(upper(xa), pa, "v1:" + upper(c1.substr(3)))), message)
      << "hex in either case";
  // The writer reads its own message back (the stored copy), naming itself as the sender.
  EXPECT_EQ(a->ok("decrypt_from_peer", dec_args(xb, pb, c1, pa)), message);
  EXPECT_EQ(a->ok("decrypt_from_peer", dec_args(xb, pb, enc(b, xa, pa, "back"))), "back");
  // Notes to oneself: sender and recipient are the same PeerId.
  EXPECT_EQ(a->ok("decrypt_from_peer", dec_args(xa, pa, enc(a, xa, pa, "note"), pa)), "note");
  // The group-key wrap subkey opens only group-key wraps.
  const std::string wrap = enc(a, xb, pb, "key", "group-1:3", "group-key");
  EXPECT_EQ(b->ok("decrypt_from_peer", dec_args(xa, pa, wrap, pa, "group-1:3", "group-key")), "key");

  const std::string empty = enc(a, xb, pb, "");
  EXPECT_EQ(empty.size(), 3U + 56U);
  EXPECT_EQ(b->ok("decrypt_from_peer", dec_args(xa, pa, empty)), "");

  // Bytes that are not UTF-8, sealed with the pair's direction key by hand.
  const auto id_a = identity::credential::derive_identity("alice", "alice-password");
  std::array<std::uint8_t, 32> remote{};
  const Bytes xb_bytes = *from_hex(xb);
  std::copy(xb_bytes.begin(), xb_bytes.end(), remote.begin());
  const Bytes raw{'o', 'k', 0xff};
  const std::string bad_utf8 = ciphertext_text(
      *seal_for_peer((*id_a)->x25519_secret, remote, PeerPurpose::kMessage, {"peer", "message", pa, pb, id1}, raw));
  // A row stored before format 1: bare hex, the shared key, no context.
  const std::string old_row = to_hex(*encrypt((*id_a)->x25519_secret, remote, pa, pb, Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(b->ok("decrypt_from_peer", dec_args(xa, pa, old_row, pa, id2, "message", true)), "old");
  EXPECT_EQ(b->ok("decrypt_from_peer", dec_args(xa, pa, upper(old_row), pa, id2, "message", true)), "old");
  EXPECT_EQ(a->ok("decrypt_from_peer", dec_args(xb, pb, old_row, pa, id2, "message", true)), "old")
      << "format 0 had one key for both directions";

  std::string altered = c1;
  altered[30] = altered[30] == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    Json args;
    const char* error;  // a prefix when it ends in ": "
  };
  const Case cases[] = {
      // The attacks: every field of the context is bound.
      {"replayed under a new id", dec_args(xa, pa, c1, pa, id2), "decrypt failed: "},
      {"reflected to its writer", dec_args(xb, pb, c1, pb), "decrypt failed: "},
      {"another kind", dec_args(xa, pa, c1, pa, id1, "group-key"), "decrypt failed: "},
      {"a key wrap as a message", dec_args(xa, pa, wrap, pa, "group-1:3"), "decrypt failed: "},
      {"a key wrap of another generation", dec_args(xa, pa, wrap, pa, "group-1:4", "group-key"), "decrypt failed: "},
      {"format 0 from a peer", dec_args(xa, pa, old_row), "decrypt failed: old-format ciphertext refused"},
      {"sender neither of the pair", dec_args(xa, pa, c1, std::string(64, 'c')),
       "senderPeerId must be the local or the remote PeerId"},
      {"unknown kind", dec_args(xa, pa, c1, pa, id1, "edit"), "unknown ciphertext kind for a peer: edit"},
      {"empty message id", dec_args(xa, pa, c1, pa, ""), "messageId must not be empty"},
      {"later format", dec_args(xa, pa, "v2:" + c1.substr(3)), "unsupported ciphertext format: v2"},
      {"remote id in upper case", dec_args(xa, upper(pa), c1, upper(pa)), "decrypt failed: "},
      {"another remote id", dec_args(xa, pb, c1), "decrypt failed: "},
      {"another remote key", dec_args(xb, pa, c1), "decrypt failed: "},
      {"altered ciphertext", dec_args(xa, pa, altered), "decrypt failed: "},
      {"tag cut off", dec_args(xa, pa, c1.substr(0, c1.size() - 2)), "decrypt failed: "},
      {"11 bytes", dec_args(xa, pa, "v1:" + std::string(22, 'a')), "ciphertext too short (missing nonce)"},
      {"empty", dec_args(xa, pa, "v1:"), "ciphertext too short (missing nonce)"},
      {"empty, format 0", dec_args(xa, pa, "", pa, id1, "message", true), "ciphertext too short (missing nonce)"},
      {"12 bytes", dec_args(xa, pa, "v1:" + std::string(24, 'a')), "decrypt failed: "},
      {"27 bytes", dec_args(xa, pa, "v1:" + std::string(54, 'a')), "decrypt failed: "},
      {"not UTF-8", dec_args(xa, pa, bad_utf8), "decrypted data is not valid UTF-8: invalid byte 0xff at index 2"},
      {"ciphertext odd hex", dec_args(xa, pa, "v1:abc"), "invalid ciphertext hex: odd length 3"},
      {"format 0 odd hex", dec_args(xa, pa, "abc"), "invalid ciphertext hex: odd length 3"},
      {"remote key bad hex", dec_args("q" + xa.substr(1), pa, c1),
       "invalid remote public key hex: invalid character 'q' at position 0"},
      {"remote key 31 bytes", dec_args(xa.substr(2), pa, c1), "remote public key must be 32 bytes"},
      {"remote key 33 bytes", dec_args(xa + "00", pa, "zz"), "remote public key must be 32 bytes"},
      {"remote key checked first", dec_args("0", pa, "zz"), "invalid remote public key hex: odd length 1"},
      {"small-order remote key", dec_args(std::string(64, '0'), pa, c1), "decrypt failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = b->fail("decrypt_from_peer", c.args);
    EXPECT_TRUE(starts_with(error, c.error)) << error;
    if (std::string(c.error).back() != ' ' && std::string(c.error).find("refused") == std::string::npos) {
      EXPECT_EQ(error, c.error);
    }
  }
  auto enc_args = [&](const std::string& remote_x, const std::string& message_id, const std::string& kind) {
    return Json{{"remoteX25519PublicHex", remote_x},
                {"remotePeerId", pb},
                {"plaintext", "m"},
                {"messageId", message_id},
                {"kind", kind}};
  };
  const std::pair<Json, const char*> enc_cases[] = {
      {enc_args("xx", id1, "message"), "invalid remote public key hex: invalid character 'x' at position 0"},
      {enc_args(xb.substr(2), id1, "message"), "remote public key must be 32 bytes"},
      {enc_args(std::string(64, '0'), id1, "message"), "encrypt failed: "},
      {enc_args(xb, id1, "group-message"), "unknown ciphertext kind for a peer: group-message"},
      {enc_args(xb, "", "message"), "messageId must not be empty"},
  };
  for (const auto& [args, error] : enc_cases) EXPECT_TRUE(starts_with(a->fail("encrypt_for_peer", args), error));
}

TEST_F(CryptoCommands, GroupEncryption) {
  const std::string k1 = a->text("generate_group_key");
  const std::string k2 = a->text("generate_group_key");
  EXPECT_EQ(k1.size(), 64U);
  EXPECT_NE(k1, k2);
  EXPECT_EQ(k1.find_first_not_of("0123456789abcdef"), std::string::npos);

  const std::string pa = a->peer_id(), pb = b->peer_id();
  const std::string g1 = "01HGROUPGROUPGROUPGROUPGR1", id1 = "01HZZZZZZZZZZZZZZZZZZZZZZ1";
  auto args = [&](const std::string& key, const std::string& group, const std::string& sender,
                  const std::string& message_id, const std::string& kind = "group-message") {
    return Json{
        {"keyHex", key}, {"groupId", group}, {"senderPeerId", sender}, {"messageId", message_id}, {"kind", kind}};
  };
  auto enc = [&](const std::string& text) {
    Json j = args(k1, g1, pa, id1);
    j["plaintext"] = text;
    return a->text("encrypt_group_message", j);
  };
  auto dec = [&](const std::string& key, const std::string& hex, const std::string& group, const std::string& sender,
                 const std::string& message_id, const std::string& kind = "group-message", bool from_store = false) {
    Json j = args(key, group, sender, message_id, kind);
    j["ciphertextHex"] = hex;
    j["fromStore"] = from_store;
    return j;
  };
  const std::string sealed = enc("to the group");
  ASSERT_TRUE(starts_with(sealed, "v1:"));
  EXPECT_EQ(sealed.size(), 3U + 2U * (12 + 28));
  EXPECT_EQ(b->ok("decrypt_group_message", dec(upper(k1), sealed, g1, pa, id1)), "to the group");

  std::array<std::uint8_t, 32> key{};
  const Bytes k1_bytes = *from_hex(k1);
  std::copy(k1_bytes.begin(), k1_bytes.end(), key.begin());
  Key subkey;
  derive_group_message_key(key, g1, subkey);
  const std::string bad_utf8 = ciphertext_text(
      *seal_bound(subkey.span(), associated_data({"group", "group-message", pa, g1, id1}), Bytes{0xc3}));
  // A group message stored before format 1: the group key itself, no context.
  const std::string old_row = to_hex(*encrypt_with_key(key, Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(b->ok("decrypt_group_message", dec(k1, old_row, g1, pb, id1, "group-message", true)), "old");

  Json no_key = args("k", g1, pa, id1);
  no_key["plaintext"] = "x";
  Json short_key = args(k1.substr(2), g1, pa, id1);
  short_key["plaintext"] = "x";
  Json bad_kind = args(k1, g1, pa, id1, "message");
  bad_kind["plaintext"] = "x";
  Json no_group = args(k1, "", pa, id1);
  no_group["plaintext"] = "x";
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  const Case cases[] = {
      {"encrypt_group_message", no_key, "invalid key hex: odd length 1"},
      {"encrypt_group_message", short_key, "key must be 32 bytes"},
      {"encrypt_group_message", bad_kind, "unknown ciphertext kind for a group: message"},
      {"encrypt_group_message", no_group, "groupId must not be empty"},
      {"decrypt_group_message", dec(k1 + "00", sealed, g1, pa, id1), "key must be 32 bytes"},
      {"decrypt_group_message", dec(k1, "v1:0g", g1, pa, id1),
       "invalid ciphertext hex: invalid character 'g' at position 1"},
      {"decrypt_group_message", dec(k2, sealed, g1, pa, id1), "decrypt failed: "},
      // Every field of the context is bound.
      {"decrypt_group_message", dec(k1, sealed, "01HGROUPGROUPGROUPGROUPGR2", pa, id1), "decrypt failed: "},
      {"decrypt_group_message", dec(k1, sealed, g1, pb, id1), "decrypt failed: "},
      {"decrypt_group_message", dec(k1, sealed, g1, pa, "01HZZZZZZZZZZZZZZZZZZZZZZ2"), "decrypt failed: "},
      {"decrypt_group_message", dec(k1, sealed, g1, pa, id1, "message"), "unknown ciphertext kind for a group: "},
      {"decrypt_group_message", dec(k1, sealed.substr(0, sealed.size() - 2), g1, pa, id1), "decrypt failed: "},
      {"decrypt_group_message", dec(k1, old_row, g1, pb, id1), "decrypt failed: old-format ciphertext refused"},
      {"decrypt_group_message", dec(k1, "v1:00", g1, pa, id1), "ciphertext too short (missing nonce)"},
      {"decrypt_group_message", dec(k1, "00", g1, pa, id1, "group-message", true),
       "ciphertext too short (missing nonce)"},
      {"decrypt_group_message", dec(k1, bad_utf8, g1, pa, id1),
       "decrypted data is not valid UTF-8: incomplete sequence at index 0"},
  };
  for (const Case& c : cases) {
    const std::string error = a->fail(c.command, c.args);
    EXPECT_TRUE(starts_with(error, c.error)) << c.command << " " << c.args.dump() << ": " << error;
    if (std::string(c.error).back() != ' ' && std::string(c.error).find("refused") == std::string::npos) {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST_F(CryptoCommands, AtRestEncryption) {
  const std::string g1 = "01HGROUPGROUPGROUPGROUPGR1";
  auto enc = [&](Client* c, const std::string& hex, const std::string& record = "01HGROUPGROUPGROUPGROUPGR1") {
    return c->text("encrypt_at_rest", {{"plaintextHex", hex}, {"kind", "group-key"}, {"recordId", record}});
  };
  auto dec_args = [&](const std::string& hex, const std::string& record = "01HGROUPGROUPGROUPGROUPGR1",
                      const std::string& kind = "group-key") {
    return Json{{"ciphertextHex", hex}, {"kind", kind}, {"recordId", record}};
  };
  const std::string group_key = a->text("generate_group_key");
  const std::string stored = enc(a, upper(group_key));
  ASSERT_TRUE(starts_with(stored, "v1:"));
  EXPECT_EQ(stored.size(), 123U);
  EXPECT_EQ(a->text("decrypt_at_rest", dec_args(stored)), group_key) << "lower case out";
  EXPECT_EQ(a->text("decrypt_at_rest", dec_args(enc(a, ""))), "");
  EXPECT_TRUE(starts_with(b->fail("decrypt_at_rest", dec_args(stored)), "decrypt failed: ")) << "another identity";
  EXPECT_TRUE(
      starts_with(a->fail("decrypt_at_rest", dec_args(stored, "01HGROUPGROUPGROUPGROUPGR2")), "decrypt failed: "))
      << "another group's row";

  // The key is HKDF-SHA256 of the unclamped X25519 secret with its own label.
  const auto id = identity::credential::derive_identity("alice", "alice-password");
  Key key;
  derive_at_rest_key((*id)->x25519_secret, key);
  EXPECT_EQ(to_hex(*open_bound(key.span(), associated_data({"at-rest", "group-key", "", "", g1}),
                               parse_ciphertext_text(stored)->bytes)),
            group_key);
  // Rows stored before format 1 (SHA-256 of the secret, no context) stay readable.
  Key old_key;
  legacy_at_rest_key((*id)->x25519_secret, old_key);
  const std::string old_row = to_hex(*encrypt_with_key(old_key.span(), *from_hex(group_key)));
  EXPECT_EQ(old_row.size(), 120U);
  EXPECT_EQ(a->text("decrypt_at_rest", dec_args(old_row)), group_key);
  EXPECT_EQ(a->text("decrypt_at_rest", dec_args(upper(old_row))), group_key);

  // A restart and unlock with the same credentials opens it again.
  Client again;
  again.setup("alice", "alice-password");
  EXPECT_EQ(again.text("decrypt_at_rest", dec_args(stored)), group_key);

  const std::string legacy = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
  struct Case {
    const char* name;
    const char* command;
    Json args;
    std::optional<std::string> result;
    const char* error;
  };
  const Case cases[] = {
      {"bare 64-digit key passes through unchanged", "decrypt_at_rest", dec_args(legacy), legacy, nullptr},
      {"66 digits of garbage", "decrypt_at_rest", dec_args(legacy + "00"), std::nullopt, "decrypt failed: "},
      {"62 digits of garbage", "decrypt_at_rest", dec_args(legacy.substr(2)), std::nullopt, "decrypt failed: "},
      {"64 characters, not hex", "decrypt_at_rest", dec_args("zz" + legacy.substr(2)), std::nullopt,
       "invalid ciphertext hex: invalid character 'z' at position 0"},
      {"short", "decrypt_at_rest", dec_args("00"), std::nullopt, "ciphertext too short (missing nonce)"},
      {"short, format 1", "decrypt_at_rest", dec_args("v1:00"), std::nullopt, "ciphertext too short (missing nonce)"},
      {"tag cut off", "decrypt_at_rest", dec_args(stored.substr(0, stored.size() - 2)), std::nullopt,
       "decrypt failed: "},
      {"another kind", "decrypt_at_rest", dec_args(stored, g1, "message"), std::nullopt,
       "unknown ciphertext kind at rest: message"},
      {"empty record id", "decrypt_at_rest", dec_args(stored, ""), std::nullopt, "recordId must not be empty"},
      {"plaintext bad hex", "encrypt_at_rest", Json{{"plaintextHex", "abc"}, {"kind", "group-key"}, {"recordId", g1}},
       std::nullopt, "invalid plaintext hex: odd length 3"},
      {"no record id", "encrypt_at_rest", Json{{"plaintextHex", "00"}, {"kind", "group-key"}, {"recordId", ""}},
       std::nullopt, "recordId must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.result) {
      EXPECT_EQ(a->text(c.command, c.args), *c.result);
    } else {
      const std::string error = a->fail(c.command, c.args);
      EXPECT_TRUE(starts_with(error, c.error)) << error;
      if (std::string(c.error).back() != ' ') {
        EXPECT_EQ(error, c.error);
      }
    }
  }
}

TEST_F(CryptoCommands, SignRelayChallenge) {
  const Bytes pk = *from_hex(a->peer_id());
  auto verifies = [&](const std::string& sig_hex, const Bytes& message) {
    const Bytes sig = *from_hex(sig_hex);
    return sig.size() == 64 && crypto_sign_verify_detached(sig.data(), message.data(), message.size(), pk.data()) == 0;
  };
  Bytes nonce(32);
  randombytes_buf(nonce.data(), nonce.size());
  const std::string sig = a->text("sign_relay_challenge", {{"nonceHex", to_hex(nonce)}});
  ASSERT_EQ(sig.size(), 128U);
  EXPECT_EQ(sig.find_first_not_of("0123456789abcdef"), std::string::npos);
  Bytes message{'t', 'a', 'r', 'n', 'w', 'i', 'c', 'k', '-', 'r', 'e',
                'l', 'a', 'y', '-', 'l', 'o', 'g', 'i', 'n', ':'};
  message.insert(message.end(), nonce.begin(), nonce.end());
  EXPECT_TRUE(verifies(sig, message)) << "over the prefix and the nonce";
  EXPECT_FALSE(verifies(sig, nonce)) << "never over the bare nonce";
  EXPECT_EQ(a->text("sign_relay_challenge", {{"nonceHex", upper(to_hex(nonce))}}), sig) << "either case";
  // A key-exchange signature of the same bytes is a different signature.
  EXPECT_NE(a->text("sign_key_exchange", {{"x25519PublicHex", to_hex(nonce)}}), sig);

  EXPECT_EQ(a->text("sign_relay_challenge", {{"nonceHex", "00"}}).size(), 128U);
  EXPECT_EQ(a->text("sign_relay_challenge", {{"nonceHex", std::string(2048, 'a')}}).size(), 128U);
  const std::pair<std::string, const char*> cases[] = {
      {"", "invalid nonce: empty"},
      {std::string(2050, 'a'), "invalid nonce: 1025 bytes, more than 1024"},
      {"abc", "invalid nonce hex: odd length 3"},
      {"not hex!", "invalid nonce hex: invalid character 'n' at position 0"},
  };
  for (const auto& [arg, error] : cases) EXPECT_EQ(a->fail("sign_relay_challenge", {{"nonceHex", arg}}), error);
  EXPECT_EQ(a->fail("sign_relay_challenge", Json::object()),
            "command sign_relay_challenge missing required key nonceHex");
}

TEST_F(CryptoCommands, DeviceProof) {
  Bytes text(80);
  randombytes_buf(text.data(), text.size());
  const std::string sig = a->text("sign_device_proof", {{"messageHex", to_hex(text)}});
  ASSERT_EQ(sig.size(), 128U);
  // Over the prefix and the text, never the bare text.
  const Bytes pk = *from_hex(a->peer_id());
  Bytes message{'t', 'a', 'r', 'n', 'w', 'i', 'c', 'k', '-', 'd', 'e',
                'v', 'i', 'c', 'e', '-', 'p', 'r', 'o', 'o', 'f', ':'};
  message.insert(message.end(), text.begin(), text.end());
  const Bytes raw = *from_hex(sig);
  EXPECT_EQ(crypto_sign_verify_detached(raw.data(), message.data(), message.size(), pk.data()), 0);
  EXPECT_NE(crypto_sign_verify_detached(raw.data(), text.data(), text.size(), pk.data()), 0);
  // Neither a relay login nor a key exchange over the same bytes.
  const Bytes key(text.begin(), text.begin() + 32);
  EXPECT_NE(a->text("sign_key_exchange", {{"x25519PublicHex", to_hex(key)}}),
            a->text("sign_device_proof", {{"messageHex", to_hex(key)}}));
  EXPECT_NE(a->text("sign_relay_challenge", {{"nonceHex", to_hex(text)}}), sig);

  auto verify = [&](const std::string& peer, const Bytes& t, const std::string& s) {
    return a->ok("verify_device_proof", {{"peerId", peer}, {"messageHex", to_hex(t)}, {"signatureHex", s}});
  };
  EXPECT_EQ(verify(a->peer_id(), text, sig), Json(true));
  EXPECT_EQ(verify(upper(a->peer_id()), text, upper(sig)), Json(true)) << "either case";
  EXPECT_EQ(verify(b->peer_id(), text, sig), Json(false)) << "another identity";
  // Every truncated text and every flipped bit of text or signature fails.
  for (std::size_t n = 1; n < text.size(); n += 7) {
    EXPECT_EQ(verify(a->peer_id(), Bytes(text.begin(), text.begin() + n), sig), Json(false));
  }
  for (std::size_t i = 0; i < text.size(); i += 5) {
    Bytes t = text;
    t[i] ^= 0x01;
    EXPECT_EQ(verify(a->peer_id(), t, sig), Json(false));
  }
  for (std::size_t i = 0; i < raw.size(); i += 3) {
    Bytes s = raw;
    s[i] ^= 0x80;
    EXPECT_EQ(verify(a->peer_id(), text, to_hex(s)), Json(false));
  }

  const std::pair<std::string, const char*> sign_errors[] = {
      {"", "invalid message: empty"},
      {std::string(8194, 'a'), "invalid message: 4097 bytes, more than 4096"},
      {"abc", "invalid message hex: odd length 3"},
  };
  for (const auto& [arg, error] : sign_errors) EXPECT_EQ(a->fail("sign_device_proof", {{"messageHex", arg}}), error);
  EXPECT_EQ(a->fail("verify_device_proof", {{"peerId", "00"}, {"messageHex", "00"}, {"signatureHex", sig}}),
            "ed25519 public key must be 32 bytes");
  EXPECT_EQ(a->fail("verify_device_proof", {{"peerId", a->peer_id()}, {"messageHex", "00"}, {"signatureHex", "00"}}),
            "signature must be 64 bytes");
  EXPECT_EQ(a->fail("verify_device_proof", {{"peerId", a->peer_id()}, {"messageHex", ""}, {"signatureHex", sig}}),
            "invalid message: empty");
}

// Every signing command puts its own domain in front: a signature made for one
// purpose verifies for no other, whatever bytes the caller chooses.
TEST_F(CryptoCommands, SignaturesOfOnePurposeVerifyForNoOther) {
  Bytes text(32);
  randombytes_buf(text.data(), text.size());
  const std::string hex = to_hex(text);
  const std::string pk = a->peer_id();
  struct Purpose {
    const char* name;
    std::string signature;
  };
  const Purpose made[] = {
      {"relay login", a->text("sign_relay_challenge", {{"nonceHex", hex}})},
      {"device proof", a->text("sign_device_proof", {{"messageHex", hex}})},
      {"link proof", a->text("sign_link_proof", {{"messageHex", hex}})},
      {"key exchange", a->text("sign_key_exchange", {{"x25519PublicHex", hex}})},
      {"group message", a->text("sign_group_message", {{"messageHex", hex}})},
      {"group state", a->text("sign_group_state", {{"messageHex", hex}})},
  };
  // What each verifier accepts, given the same bytes.
  auto verifies = [&](const std::string& verifier, const std::string& sig) -> bool {
    if (verifier == "device proof")
      return a->ok("verify_device_proof", {{"peerId", pk}, {"messageHex", hex}, {"signatureHex", sig}}) == Json(true);
    if (verifier == "link proof")
      return a->ok("verify_link_proof", {{"peerId", pk}, {"messageHex", hex}, {"signatureHex", sig}}) == Json(true);
    if (verifier == "key exchange")
      return a->ok("verify_key_exchange",
                   {{"senderEd25519PubHex", pk}, {"x25519PublicHex", hex}, {"signatureHex", sig}}) == Json(true);
    if (verifier == "group message")
      return a->ok("verify_group_message", {{"peerId", pk}, {"messageHex", hex}, {"signatureHex", sig}}) == Json(true);
    if (verifier == "group state")
      return a->ok("verify_group_state", {{"peerId", pk}, {"messageHex", hex}, {"signatureHex", sig}}) == Json(true);
    // The relay's check: the login prefix, then the nonce.
    Bytes message(kRelayLoginPrefix.begin(), kRelayLoginPrefix.end());
    message.insert(message.end(), text.begin(), text.end());
    const Bytes raw = *from_hex(sig);
    const Bytes key = *from_hex(pk);
    return crypto_sign_verify_detached(raw.data(), message.data(), message.size(), key.data()) == 0;
  };
  for (const Purpose& signer : made) {
    for (const char* verifier :
         {"relay login", "device proof", "link proof", "key exchange", "group message", "group state"}) {
      SCOPED_TRACE(std::string(signer.name) + " checked as " + verifier);
      EXPECT_EQ(verifies(verifier, signer.signature), std::string(verifier) == signer.name);
    }
  }
  // Nor does a bare signature over the bytes count for any of them.
  auto id = identity::credential::derive_identity("alice", "alice-password");
  std::array<std::uint8_t, crypto_sign_BYTES> raw{};
  crypto_sign_detached(raw.data(), nullptr, text.data(), text.size(), (*id)->ed25519_secret.data());
  for (const char* verifier :
       {"relay login", "device proof", "link proof", "key exchange", "group message", "group state"}) {
    SCOPED_TRACE(verifier);
    EXPECT_FALSE(verifies(verifier, to_hex(raw)));
  }
  EXPECT_EQ(a->fail("sign_link_proof", {{"messageHex", ""}}), "invalid message: empty");
  EXPECT_EQ(a->fail("verify_link_proof", {{"peerId", "00"}, {"messageHex", hex}, {"signatureHex", made[2].signature}}),
            "ed25519 public key must be 32 bytes");
  EXPECT_EQ(
      a->ok("verify_link_proof", {{"peerId", b->peer_id()}, {"messageHex", hex}, {"signatureHex", made[2].signature}}),
      Json(false))
      << "another identity";
}

// Through the real binary: set up, exchange keys with a second process's
// peer, encrypt, decrypt, sign a relay challenge.
TEST(CryptoStdio, RoundTripThroughTheBinary) {
  TempDir dir_a, dir_b;
  auto run = [](const TempDir& dir, const std::string& input) {
    auto result = testing::run_binary({"--stdio"}, input, {{"TARNWICK_DATA_DIR", dir.path().string()}});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::vector<Json> replies;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) replies.push_back(Json::parse(line));
    return replies;
  };
  auto setup = [](const char* user) {
    return Json{{"id", 0},
                {"command", "setup_identity"},
                {"args", {{"username", user}, {"password", "password!"}, {"displayName", user}}}}
               .dump() +
           "\n" +
           R"({"id":1,"command":"get_identity_info"})"
           "\n"
           R"({"id":2,"command":"get_x25519_public_key"})"
           "\n";
  };
  auto b = run(dir_b, setup("bob"));
  ASSERT_EQ(b.size(), 3U);
  const std::string pb = b[1]["result"]["public_key"], xb = b[2]["result"];

  const std::string input_a =
      setup("alice") +
      Json{{"id", 3},
           {"command", "encrypt_for_peer"},
           {"args",
            {{"remoteX25519PublicHex", xb},
             {"remotePeerId", pb},
             {"plaintext", "hello bob \u00e9"},
             {"messageId", "01HZZZZZZZZZZZZZZZZZZZZZZ1"},
             {"kind", "message"}}}}
          .dump() +
      "\n" +
      R"({"id":4,"command":"sign_relay_challenge","args":{"nonceHex":"00112233"}})"
      "\n" +
      R"({"id":5,"command":"sign_relay_challenge","args":{"nonceHex":""}})"
      "\n" +
      R"({"id":6,"command":"decrypt_at_rest","args":{"ciphertextHex":"0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF","kind":"group-key","recordId":"g"}})"
      "\n";
  auto a = run(dir_a, input_a);
  ASSERT_EQ(a.size(), 7U);
  const std::string pa = a[1]["result"]["public_key"], xa = a[2]["result"];
  const std::string ciphertext = a[3]["result"];
  EXPECT_EQ(a[4]["result"].get<std::string>().size(), 128U);
  EXPECT_EQ(a[5].dump(), R"({"id":5,"error":"invalid nonce: empty","code":"invalid_argument"})");
  EXPECT_EQ(a[6]["result"], "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF");

  const std::string input_b =
      R"({"id":1,"command":"unlock_identity","args":{"password":"password!"}})"
      "\n" +
      Json{{"id", 2},
           {"command", "decrypt_from_peer"},
           {"args",
            {{"remoteX25519PublicHex", xa},
             {"remotePeerId", pa},
             {"ciphertextHex", ciphertext},
             {"senderPeerId", pa},
             {"messageId", "01HZZZZZZZZZZZZZZZZZZZZZZ1"},
             {"kind", "message"},
             {"fromStore", false}}}}
          .dump() +
      "\n" +
      Json{{"id", 3},
           {"command", "verify_key_exchange"},
           {"args", {{"senderEd25519PubHex", pa}, {"x25519PublicHex", "00112233"}, {"signatureHex", a[4]["result"]}}}}
          .dump() +
      "\n";
  auto b2 = run(dir_b, input_b);
  ASSERT_EQ(b2.size(), 3U);
  EXPECT_EQ(b2[0].dump(), R"({"id":1,"result":null})");
  EXPECT_EQ(b2[1]["result"], "hello bob \u00e9");
  // A relay login signature is no key-exchange signature of the nonce.
  EXPECT_EQ(b2[2].dump(), R"({"id":3,"result":false})");
}

}  // namespace
}  // namespace tarnwick::crypto
