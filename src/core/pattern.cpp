// Matching a text against a pattern in which '*' stands for any run of characters.

#include "core/pattern.h"

#include <cstddef>

namespace tarvish {

bool pattern_matches(std::string_view pattern, std::string_view text) {
    // Greedy wildcard matching with a single backtrack point: linear in practice and
    // never exponential, whatever the number of '*'.
    size_t p = 0;
    size_t t = 0;
    size_t star = std::string_view::npos;
    size_t star_text = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_text = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++star_text;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

}  // namespace tarvish
