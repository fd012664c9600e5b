// What every session of a running relay shares.
#pragma once
#include "crypto.hpp"
#include "mailbox_logic.hpp"
#include "shared_state.hpp"

namespace relay {
struct server_context {
  shared_state& state;
  const crypto::key_pair& key;
  mailbox_service* mailboxes = nullptr;  // null: mailboxes off
};
}  // namespace relay
