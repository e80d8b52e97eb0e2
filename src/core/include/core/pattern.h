#pragma once

#include <string_view>

namespace tarvish {

// True when the whole of `text` fits `pattern`, where '*' stands for any run of
// characters (the empty run included) and every other character for itself.
bool pattern_matches(std::string_view pattern, std::string_view text);

}  // namespace tarvish
