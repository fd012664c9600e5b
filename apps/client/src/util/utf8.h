// UTF-8 well-formedness, as the preferences and the data directory's name need it.
#pragma once

#include <string>

namespace tarnwick {

// True when `text` is well-formed UTF-8: no overlong forms, surrogates or code
// points past U+10FFFF.
bool is_valid_utf8(const std::string& text);

}  // namespace tarnwick
