#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace tarvish {

// `value` as a JSON string literal, quotes included: '"', '\\' and the controls
// U+0000..U+001F escaped (short forms where JSON has them, else \u00xx in lower-case
// hex); every other character, '/' and non-ASCII included, unchanged.
std::string json_string_literal(std::string_view value);

// The same literal appended to `out`.
void append_json_string_literal(std::string& out, std::string_view value);

}  // namespace tarvish
