#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvish {

// Appends the UTF-8 encoding of a Unicode scalar value.
void append_utf8(std::string& out, uint32_t code_point);

// The WHATWG Encoding standard's UTF-8 decoder: bytes as UTF-8 with one U+FFFD for each
// maximal subpart of an ill-formed sequence.
std::string decode_utf8_lossy(std::string_view bytes);

// Position of the first byte of `text` that does not start a well-formed UTF-8
// character (utf8_sequence_length's rules; ASCII, NUL included, is well-formed), or npos.
size_t invalid_utf8_at(std::string_view text);
inline bool is_valid_utf8(std::string_view text) {
    return invalid_utf8_at(text) == std::string_view::npos;
}

// A text as a message quotes it: whole when it has at most `characters` characters,
// otherwise its first `characters` characters and "…", so that no message grows with
// the input it quotes. A character is counted at each byte that is no UTF-8
// continuation byte.
inline constexpr size_t kQuotedCharacters = 64;
std::string shortened(std::string_view text, size_t characters = kQuotedCharacters);

// Length of the well-formed UTF-8 sequence of two to four bytes at p (no overlong forms,
// no surrogates, at most U+10FFFF), or 0. Inline, as scanners call it for every
// non-ASCII character.
inline size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    auto cont = [&](size_t i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) {
        return cont(1) ? 2 : 0;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) {
            return 0;
        }
        if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0)) {
            return 0;
        }
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) {
            return 0;
        }
        if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90)) {
            return 0;
        }
        return 4;
    }
    return 0;
}

}  // namespace tarvish
