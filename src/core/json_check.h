#pragma once

// The one-pass check of a page call's JSON text, for the core library's own files.

#include <string>
#include <string_view>
#include <vector>

#include "core/args.h"

namespace tarvish::json_check {

inline bool is_space(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}
inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

inline const char* skip_space(const char* p, const char* end) {
    while (p < end && is_space(*p)) {
        ++p;
    }
    return p;
}

// Checks the whole text (syntax, UTF-8, nesting of at most 128 levels) and records the
// top-level object's members on the way. `data_bytes`, when given, are the bytes of the
// top-level member "data", which stands in the text as `0`. Empty on success, otherwise
// the complete "malformed JSON: ..." detail.
std::string check(std::string_view text, const std::string_view* data_bytes,
                  std::vector<ArgumentObject::Member>& members);

// Unescapes the body of a checked string.
std::string unescape(const char* p, const char* end);

}  // namespace tarvish::json_check
