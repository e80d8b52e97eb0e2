// Strict standard base64: decoding with the decoder's own error texts, and encoding.

#include "core/base64.h"

#include <algorithm>
#include <array>
#include <string>

namespace tarvish {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int kNotInAlphabet = -1;

constexpr std::array<int, 256> make_decode_table() {
    std::array<int, 256> table{};
    table.fill(kNotInAlphabet);
    for (size_t i = 0; i < kAlphabet.size(); ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
    }
    return table;
}

constexpr std::array<int, 256> kDecodeTable = make_decode_table();

int symbol_value(char c) {
    return kDecodeTable[static_cast<unsigned char>(c)];
}

std::string byte_at(std::string_view text, size_t offset) {
    return std::to_string(static_cast<unsigned char>(text[offset]));
}

}  // namespace

Result<std::vector<uint8_t>> base64_decode(std::string_view text) {
    // Foreign characters are reported first, so that a URL-safe text names its first
    // "-" or "_" whatever else is wrong with it.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '=' && symbol_value(text[i]) == kNotInAlphabet) {
            return fail("Invalid symbol " + byte_at(text, i) + ", offset " + std::to_string(i) +
                        ".");
        }
    }

    const size_t symbols = std::min(text.find('='), text.size());
    const size_t padding = text.size() - symbols;
    for (size_t i = symbols; i < text.size(); ++i) {
        if (text[i] != '=') {
            // An alphabet symbol after "=" means the padding stands in the middle.
            return fail("Invalid padding");
        }
    }
    if (symbols % 4 == 1) {
        return fail("Invalid input length: " + std::to_string(symbols));
    }
    const size_t expected_padding = (4 - symbols % 4) % 4;
    if (padding != expected_padding) {
        return fail("Invalid padding");
    }

    // The last symbol of a short group carries bits that belong to no byte; a canonical
    // encoding leaves them zero.
    if (symbols % 4 != 0) {
        const size_t last = symbols - 1;
        const int unused_mask = symbols % 4 == 2 ? 0x0F : 0x03;
        if ((symbol_value(text[last]) & unused_mask) != 0) {
            return fail("Invalid last symbol " + byte_at(text, last) + ", offset " +
                        std::to_string(last) + ".");
        }
    }

    std::vector<uint8_t> out;
    out.reserve(symbols * 3 / 4);
    uint32_t accumulator = 0;
    int bits = 0;
    for (size_t i = 0; i < symbols; ++i) {
        accumulator = (accumulator << 6) | static_cast<uint32_t>(symbol_value(text[i]));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>((accumulator >> bits) & 0xFF));
        }
    }
    return out;
}

std::string base64_encode(const uint8_t* data, size_t size) {
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint32_t group = (static_cast<uint32_t>(data[i]) << 16) |
                               (static_cast<uint32_t>(data[i + 1]) << 8) | data[i + 2];
        out.push_back(kAlphabet[(group >> 18) & 0x3F]);
        out.push_back(kAlphabet[(group >> 12) & 0x3F]);
        out.push_back(kAlphabet[(group >> 6) & 0x3F]);
        out.push_back(kAlphabet[group & 0x3F]);
    }
    const size_t rest = size - i;
    if (rest == 1) {
        const uint32_t group = static_cast<uint32_t>(data[i]) << 16;
        out.push_back(kAlphabet[(group >> 18) & 0x3F]);
        out.push_back(kAlphabet[(group >> 12) & 0x3F]);
        out.append("==");
    } else if (rest == 2) {
        const uint32_t group =
            (static_cast<uint32_t>(data[i]) << 16) | (static_cast<uint32_t>(data[i + 1]) << 8);
        out.push_back(kAlphabet[(group >> 18) & 0x3F]);
        out.push_back(kAlphabet[(group >> 12) & 0x3F]);
        out.push_back(kAlphabet[(group >> 6) & 0x3F]);
        out.push_back('=');
    }
    return out;
}

}  // namespace tarvish
