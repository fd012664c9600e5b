// Mailboxes on the real relay binary: deposits over WebSocket, the relay killed with
// SIGKILL and started again on the same state directory.
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>

#include "relay_process.hpp"
#include "test_keys.hpp"
#include "ws_test_client.hpp"

using namespace relay;
using namespace relay::testing;
using namespace std::chrono_literals;

namespace {

std::string b64(const std::string& s) {
  // sodium counts the closing zero byte in the encoded length, and the pop_back below takes it off
  // again. One input byte gives a length of 5 and a string of 4 characters.
  std::string out(sodium_base64_encoded_len(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

// The owner of one mailbox, on a connection of its own.
class mailbox_owner {
 public:
  void reconnect(unsigned short port) {
    c_ = std::make_unique<ws_client>(port);
    // A nonce belongs to its connection, so the next operation asks for a fresh one. Key and
    // mailbox id stay, which lets the same owner carry on with a restarted relay.
    nonce_.clear();
  }
  // Sends a signed owner operation and returns its answer (nullopt: none within 5 s).
  std::optional<json> answer(const std::string& type, const std::string& op_name, json fields,
                             const std::string& args) {
    // Only the first operation on a connection asks for a nonce; later ones sign with the one that
    // came in the previous answer.
    if (nonce_.empty()) {
      c_->send(json{{"type", "mailbox-nonce-request"}});
      const auto n = c_->recv_type("mailbox-nonce", 5000ms);
      if (!n) return std::nullopt;
      nonce_ = (*n)["nonce"];
    }
    fields["type"] = type;
    fields["mailboxId"] = box;
    // The signature covers the operation name, the mailbox, the nonce and `args`, so `args` has to
    // spell the same values as `fields`.
    fields["signature"] = key.kp.sign_hex(protocol::mailbox_owner_message(op_name, box, nonce_, args));
    c_->send(fields);
    // One deadline for the whole wait: skipped notices use up its 5 s instead of starting it
    // again.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto f =
          c_->recv(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!f) return std::nullopt;
      // A notice can arrive ahead of the answer; taken for the answer, it would fail the caller's
      // check.
      if ((*f)["type"] == "mailbox-changed") continue;
      if (f->contains("nonce")) nonce_ = (*f)["nonce"];
      return f;
    }
    return std::nullopt;
  }
  std::optional<json> create() { return answer("mailbox-create", "create", json{{"ownerKey", key.id()}}, key.id()); }
  std::optional<json> add_token(const std::string& token) {
    return answer("mailbox-token-add", "token-add", json{{"token", token}}, token);
  }
  std::optional<json> collect(std::uint64_t after, std::uint64_t limit) {
    // The signed form is both numbers with a newline between, so collect(0, 5) signs "0\n5".
    return answer("mailbox-collect", "collect", json{{"after", after}, {"limit", limit}},
                  std::to_string(after) + "\n" + std::to_string(limit));
  }
  std::optional<json> ack(const std::vector<std::uint64_t>& seqs) {
    std::string args;
    for (auto s : seqs) args += (args.empty() ? "" : ",") + std::to_string(s);
    return answer("mailbox-ack", "ack", json{{"seqs", seqs}}, args);
  }
  ws_client& conn() { return *c_; }

  identity key;
  const std::string box = crypto::random_hex(32);

 private:
  std::unique_ptr<ws_client> c_;
  std::string nonce_;
};

class MailboxIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    crypto::init();
    dir_ = std::filesystem::temp_directory_path() / ("relay-mailbox-" + crypto::random_hex(6));
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Both starts of the relay get these same arguments, so the second finds the state of the first.
  // The burst of 1000 keeps the test's 22 deposits on one token clear of the rate limit.
  std::vector<std::string> args() const {
    return {"--state-dir", dir_.string(), "--login-timeout-ms", "5000", "--mailbox-deposit-burst", "1000"};
  }
  static json deposit(const std::string& box, const std::string& token, const std::string& text, int request) {
    return json{
        {"type", "mailbox-deposit"}, {"requestId", request}, {"mailboxId", box}, {"token", token}, {"data", b64(text)}};
  }
  std::filesystem::path dir_;
};

TEST_F(MailboxIntegration, AnAnsweredDepositSurvivesKillNine) {
  const std::string token = crypto::random_hex(32);
  std::string first_log;
  // Declared outside the block because its key and mailbox id are needed after the first relay is
  // gone.
  mailbox_owner owner;
  {
    relay_process relay(args());
    owner.reconnect(relay.port());
    ASSERT_EQ(owner.create().value()["type"], "mailbox-created");
    ASSERT_EQ(owner.add_token(token).value()["type"], "mailbox-token-added");

    ws_client dep(relay.port());
    constexpr int n = 20;
    // The whole batch goes out before an answer is read; the answers must then come back in the
    // order of the requests.
    for (int i = 1; i <= n; ++i) dep.send(deposit(owner.box, token, "envelope " + std::to_string(i), i));
    for (int i = 1; i <= n; ++i) {
      const auto r = dep.recv_type("mailbox-deposited", 5000ms);
      ASSERT_TRUE(r) << i;
      EXPECT_EQ((*r)["requestId"], i);
    }
    // The owner takes the first five and acknowledges them.
    const auto page = owner.collect(0, 5).value();
    ASSERT_EQ(page["envelopes"].size(), 5u);
    // The literal numbers rely on a new mailbox counting its envelopes from 1 in the order of
    // arrival.
    const auto acked = owner.ack({1, 2, 3, 4, 5}).value();
    ASSERT_EQ(acked["removed"], 5);
    // One more, answered, then the relay dies at once.
    dep.send(deposit(owner.box, token, "the last one", 99));
    // Waiting for this answer is the point of the test: what the relay has confirmed must be there
    // after the kill.
    ASSERT_TRUE(dep.recv_type("mailbox-deposited", 5000ms));
    first_log = relay.log();
    relay.kill_now();
  }

  relay_process again(args());
  EXPECT_NE(again.log().find("mailboxes on"), std::string::npos);
  owner.reconnect(again.port());
  const auto page = owner.collect(0, 100).value();
  ASSERT_EQ(page["type"], "mailbox-envelopes");
  std::vector<std::uint64_t> seqs;
  std::vector<std::string> texts;
  for (const auto& e : page["envelopes"]) {
    seqs.push_back(e["seq"]);
    // Base64 text is longer than what it encodes, so a buffer of its size is enough; `len` gives
    // the real length.
    std::string out(e["data"].get<std::string>().size(), '\0');
    std::size_t len = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), e["data"].get<std::string>().data(),
                      e["data"].get<std::string>().size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
    out.resize(len);
    texts.push_back(out);
  }
  std::vector<std::string> want;
  // Envelopes 1 to 5 were acknowledged, so 6 to 20 and the last one must be left: 16 texts.
  for (int i = 6; i <= 20; ++i) want.push_back("envelope " + std::to_string(i));
  want.push_back("the last one");
  EXPECT_EQ(texts, want);
  EXPECT_EQ(seqs.front(), 6u);
  EXPECT_EQ(page["more"], false);

  // The token and the watch work on the restarted relay.
  ws_client dep(again.port());
  dep.send(deposit(owner.box, token, "after the restart", 100));
  ASSERT_TRUE(dep.recv_type("mailbox-deposited", 5000ms));
  // The collect above set the watch that this deposit sets off.
  EXPECT_TRUE(owner.conn().recv_type("mailbox-changed", 5000ms));

  // Neither log names the mailbox or its token.
  for (const auto& log : {first_log, again.log()}) {
    EXPECT_EQ(log.find(owner.box), std::string::npos);
    EXPECT_EQ(log.find(token), std::string::npos);
  }
}

TEST_F(MailboxIntegration, WithoutAStateDirMailboxesAreOff) {
  relay_process relay({"--login-timeout-ms", "5000"});
  // The relay still starts without a state directory and answers a deposit with an error instead
  // of silence.
  EXPECT_NE(relay.log().find("mailboxes off: no --state-dir"), std::string::npos);
  ws_client c(relay.port());
  c.send(deposit(crypto::random_hex(32), crypto::random_hex(32), "x", 1));
  const auto r = c.recv_type("mailbox-error", 5000ms);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["code"], "disabled");
}

}  // namespace
