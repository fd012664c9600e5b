// What every session of a running relay shares.
#pragma once
#include "crypto.hpp"
#include "shared_state.hpp"

namespace relay {
struct server_context {
  shared_state& state;
  const crypto::key_pair& key;
};
}  // namespace relay
