// Hexadecimal text. The core writes lower case and accepts either case.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tarnwick {

std::string to_hex(std::span<const std::uint8_t> bytes);

// Decodes `text`. On error returns a description for the caller to put
// behind its own prefix: "odd length 3" or "invalid character 'g' at
// position 4".
Result<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace tarnwick
