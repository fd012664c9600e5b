// A partner relay played by hand: it authenticates to a real relay and announces peers.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "crypto.hpp"
#include "federation_logic.hpp"
#include "relay_process.hpp"
#include "test_keys.hpp"
#include "ws_test_client.hpp"

namespace relay::testing {

// Logs in as a partner relay by hand and announces `peers` (its snapshot).
struct fake_partner {
  identity key;
  std::unique_ptr<ws_client> link;
  void connect(const relay_process& relay, const json& peers) {
    link = std::make_unique<ws_client>(relay.port(), "/federation");
    const std::string nd = crypto::random_hex(32);
    link->send(json{{"type", "relay-hello"},
                    {"publicKey", key.id()},
                    {"url", "ws://fake.partner:1"},
                    {"version", "test"},
                    {"geo", nullptr},
                    {"nonce", nd}});
    auto ch = link->recv_type("relay-challenge", std::chrono::milliseconds(10000));
    ASSERT_TRUE(ch);
    const std::string na = (*ch)["nonce"];
    ASSERT_TRUE(crypto::verify(relay.key(), federation_logic::auth_message("acceptor", nd, na, key.id(), relay.key()),
                               (*ch)["signature"].get<std::string>()));
    link->send(
        json{{"type", "relay-auth"},
             {"signature", key.kp.sign_hex(federation_logic::auth_message("dialer", nd, na, key.id(), relay.key()))}});
    ASSERT_TRUE(link->recv_type("relay-state", std::chrono::milliseconds(10000)));
    link->send(json{{"type", "relay-state"}, {"peers", peers}});
  }
};

}  // namespace relay::testing
