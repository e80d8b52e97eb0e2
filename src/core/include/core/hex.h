#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tarvish {

// The value of an ASCII hexadecimal digit of either case, or -1 for any other byte.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Bytes as lower-case hexadecimal, two digits a byte: the form keys, hashes and tokens
// are written in everywhere they are stored or compared as text.
std::string hex_lower(std::span<const unsigned char> bytes);
std::string hex_lower(std::string_view bytes);

}  // namespace tarvish
