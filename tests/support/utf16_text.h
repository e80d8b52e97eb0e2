#pragma once

// Text as spreadsheet programs save "Unicode text", for the tests of other encodings.

#include <string>
#include <string_view>

namespace tarvish::test {

// `text` as UTF-16 with its byte-order mark.
inline std::string utf16(std::u16string_view text, bool little_endian = true) {
    std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
    for (const char16_t unit : text) {
        const char low = static_cast<char>(unit & 0xFF);
        const char high = static_cast<char>(unit >> 8);
        out += little_endian ? std::string{low, high} : std::string{high, low};
    }
    return out;
}

}  // namespace tarvish::test
