#pragma once

#include <nlohmann/json.hpp>

namespace tarnwick {
// Key order is part of the interface: records go out in declaration order.
using Json = nlohmann::ordered_json;
}  // namespace tarnwick
