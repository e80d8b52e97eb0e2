// UTF-8: encoding code points, the check and the lossy decoder, and shortening texts for
// display.

#include "core/utf8.h"

#include <cstring>

namespace tarvish {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

void append_utf8(std::string& out, uint32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

size_t invalid_utf8_at(std::string_view text) {
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = begin + text.size();
    constexpr uint64_t kHighBits = 0x8080808080808080;
    for (const unsigned char* p = begin; p < end;) {
        // Eight ASCII bytes at a time: most texts checked are mostly ASCII.
        uint64_t word = 0;
        if (end - p >= 8 && (std::memcpy(&word, p, 8), (word & kHighBits) == 0)) {
            p += 8;
            continue;
        }
        const size_t length = *p < 0x80 ? 1 : utf8_sequence_length(p, end);
        if (length == 0) {
            return static_cast<size_t>(p - begin);
        }
        p += length;
    }
    return std::string_view::npos;
}

// The WHATWG Encoding standard's UTF-8 decoder: one U+FFFD per maximal subpart of an
// ill-formed sequence, and a byte that breaks a sequence is decoded afresh.
std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    uint32_t code_point = 0;
    int needed = 0;
    int seen = 0;
    unsigned lower_boundary = 0x80;
    unsigned upper_boundary = 0xBF;
    size_t index = 0;
    while (index < bytes.size()) {
        auto byte = static_cast<unsigned char>(bytes[index]);
        if (needed == 0) {
            ++index;
            if (byte <= 0x7F) {
                out += static_cast<char>(byte);
            } else if (byte >= 0xC2 && byte <= 0xDF) {
                needed = 1;
                code_point = byte & 0x1Fu;
            } else if (byte >= 0xE0 && byte <= 0xEF) {
                lower_boundary = byte == 0xE0 ? 0xA0 : 0x80;
                upper_boundary = byte == 0xED ? 0x9F : 0xBF;
                needed = 2;
                code_point = byte & 0x0Fu;
            } else if (byte >= 0xF0 && byte <= 0xF4) {
                lower_boundary = byte == 0xF0 ? 0x90 : 0x80;
                upper_boundary = byte == 0xF4 ? 0x8F : 0xBF;
                needed = 3;
                code_point = byte & 0x07u;
            } else {
                out += kReplacement;
            }
            continue;
        }
        if (byte < lower_boundary || byte > upper_boundary) {
            // The byte is not consumed: it starts the next sequence.
            code_point = 0;
            needed = 0;
            seen = 0;
            lower_boundary = 0x80;
            upper_boundary = 0xBF;
            out += kReplacement;
            continue;
        }
        ++index;
        lower_boundary = 0x80;
        upper_boundary = 0xBF;
        code_point = (code_point << 6) | (byte & 0x3Fu);
        if (++seen == needed) {
            append_utf8(out, code_point);
            code_point = 0;
            needed = 0;
            seen = 0;
        }
    }
    if (needed != 0) {
        out += kReplacement;
    }
    return out;
}

std::string shortened(std::string_view text, size_t characters) {
    size_t seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
            continue;
        }
        if (seen == characters) {
            return std::string(text.substr(0, i)) + "\u2026";
        }
        ++seen;
    }
    return std::string(text);
}

}  // namespace tarvish
