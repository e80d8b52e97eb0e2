// The checker of a page call's JSON text: syntax, UTF-8 and nesting in one pass, with
// the top-level members recorded on the way, and the unescaping of checked strings.

#include "json_check.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "core/hex.h"
#include "core/scan_kernels.h"
#include "core/utf8.h"

namespace tarvish::json_check {
namespace {

// Deep enough for any argument a page sends, shallow enough that no input can make the
// checker's own bookkeeping grow without bound.
constexpr size_t kMaxDepth = 128;

// True when none of the eight bytes is a quote, a backslash, a control or a non-ASCII byte.
bool plain_ascii8(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    constexpr uint64_t ones = 0x0101010101010101ULL;
    constexpr uint64_t high = 0x8080808080808080ULL;
    auto has_zero = [](uint64_t v) { return (v - ones) & ~v & high; };
    const uint64_t control = (w - ones * 0x20) & ~w & high;  // a byte below 0x20
    return ((w & high) | control | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) == 0;
}

// The JSON text checker. Records the top-level object's members on the way.
class Checker {
public:
    // `data_bytes`, when given, are the bytes of the top-level member "data", which
    // stands in the text as `0`: positions after it are reported as they are in the text
    // that holds the array itself.
    Checker(const char* begin, const char* end, const std::string_view* data_bytes = nullptr)
        : m_begin(begin), m_end(end), m_data_bytes(data_bytes) {}

    // Empty on success.
    std::string check(std::vector<ArgumentObject::Member>& members) {
        const char* p = skip_space(m_begin, m_end);
        if (p < m_end && *p == '{') {
            p = skip_space(p + 1, m_end);
            if (p < m_end && *p == '}') {
                p = p + 1;
            } else {
                for (;;) {
                    ArgumentObject::Member member;
                    if (p >= m_end || *p != '"') {
                        return error(p, "expected a string key");
                    }
                    const char* key_end = scan_string(p + 1);
                    if (key_end == nullptr) {
                        return m_error;
                    }
                    member.key = unescape(p + 1, key_end - 1);
                    p = skip_space(key_end, m_end);
                    if (p >= m_end || *p != ':') {
                        return error(p, "expected ':'");
                    }
                    p = skip_space(p + 1, m_end);
                    member.value_begin = offset(p);
                    p = skip_value(p, 1);
                    if (p == nullptr) {
                        return m_error;
                    }
                    member.value_end = offset(p);
                    if (m_data_bytes != nullptr && member.key == "data") {
                        m_data_value = member.value_begin;
                    }
                    members.push_back(std::move(member));
                    p = skip_space(p, m_end);
                    if (p < m_end && *p == ',') {
                        p = skip_space(p + 1, m_end);
                        continue;
                    }
                    if (p < m_end && *p == '}') {
                        ++p;
                        break;
                    }
                    return error(p, "expected ',' or '}'");
                }
            }
        } else {
            p = skip_value(p, 0);
            if (p == nullptr) {
                return m_error;
            }
        }
        p = skip_space(p, m_end);
        if (p != m_end) {
            return error(p, "trailing characters");
        }
        return {};
    }

private:
    size_t offset(const char* p) const { return static_cast<size_t>(p - m_begin); }

    // Where a fault is, in the text the page's JSON.stringify made.
    size_t reported_offset(const char* p) const {
        const size_t at = offset(p);
        if (m_data_value == SIZE_MAX || at <= m_data_value) {
            return at;
        }
        return at - 1 + array_text_length(*m_data_bytes);
    }

    // The length of "[b0,b1,...]" as JSON.stringify writes the bytes.
    static size_t array_text_length(std::string_view bytes) {
        size_t length = bytes.empty() ? 2 : bytes.size() + 1;
        for (char c : bytes) {
            const auto b = static_cast<unsigned char>(c);
            length += b >= 100 ? 3 : b >= 10 ? 2 : 1;
        }
        return length;
    }

    std::string error(const char* p, std::string_view what) {
        if (p >= m_end) {
            m_error = "malformed JSON: unexpected end of input";
        } else {
            m_error = "malformed JSON: " + std::string(what) + " at byte " +
                      std::to_string(reported_offset(p));
        }
        return m_error;
    }

    // p is just after the opening quote; returns just after the closing quote.
    const char* scan_string(const char* p) {
        for (;;) {
            while (m_end - p >= 8 && plain_ascii8(p)) {
                p += 8;
            }
            if (p >= m_end) {
                error(p, "");
                return nullptr;
            }
            const auto c = static_cast<unsigned char>(*p);
            if (c == '"') {
                return p + 1;
            }
            if (c == '\\') {
                if (p + 1 >= m_end) {
                    error(m_end, "");
                    return nullptr;
                }
                const char e = p[1];
                if (e == 'u') {
                    for (int i = 2; i < 6; ++i) {
                        if (p + i >= m_end || hex_digit_value(p[i]) < 0) {
                            error(p, "invalid \\u escape");
                            return nullptr;
                        }
                    }
                    p += 6;
                } else if (std::strchr("\"\\/bfnrt", e) != nullptr && e != '\0') {
                    p += 2;
                } else {
                    error(p, "invalid escape");
                    return nullptr;
                }
            } else if (c < 0x20) {
                error(p, "control character in string");
                return nullptr;
            } else if (c < 0x80) {
                ++p;
            } else {
                const size_t n =
                    utf8_sequence_length(reinterpret_cast<const unsigned char*>(p),
                                         reinterpret_cast<const unsigned char*>(m_end));
                if (n == 0) {
                    error(p, "invalid UTF-8 in string");
                    return nullptr;
                }
                p += n;
            }
        }
    }

    const char* scan_number(const char* p) {
        const char* start = p;
        if (p < m_end && *p == '-') {
            ++p;
        }
        if (p >= m_end || !is_digit(*p)) {
            error(p, "invalid number");
            return nullptr;
        }
        if (*p == '0') {
            ++p;
            if (p < m_end && is_digit(*p)) {
                error(start, "invalid number (leading zero)");
                return nullptr;
            }
        } else {
            while (p < m_end && is_digit(*p)) {
                ++p;
            }
        }
        if (p < m_end && *p == '.') {
            ++p;
            if (p >= m_end || !is_digit(*p)) {
                error(p, "invalid number");
                return nullptr;
            }
            while (p < m_end && is_digit(*p)) {
                ++p;
            }
        }
        if (p < m_end && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p < m_end && (*p == '+' || *p == '-')) {
                ++p;
            }
            if (p >= m_end || !is_digit(*p)) {
                error(p, "invalid number");
                return nullptr;
            }
            while (p < m_end && is_digit(*p)) {
                ++p;
            }
        }
        return p;
    }

    const char* scan_literal(const char* p, std::string_view word) {
        if (static_cast<size_t>(m_end - p) < word.size() ||
            std::string_view(p, word.size()) != word) {
            error(p, "expected a value");
            return nullptr;
        }
        return p + word.size();
    }

    // Iterative, so that nesting costs one byte of bookkeeping per level.
    const char* skip_value(const char* p, size_t depth) {
        std::array<char, kMaxDepth> closers{};
        size_t top = 0;
        for (;;) {
            // At the start of a value.
            p = skip_space(p, m_end);
            if (p >= m_end) {
                error(p, "");
                return nullptr;
            }
            switch (*p) {
                case '{':
                case '[': {
                    if (depth + top >= kMaxDepth) {
                        error(p, "nesting deeper than 128 levels");
                        return nullptr;
                    }
                    const bool object = *p == '{';
                    closers[top++] = object ? '}' : ']';
                    p = skip_space(p + 1, m_end);
                    if (p < m_end && *p == closers[top - 1]) {
                        --top;
                        ++p;
                        break;
                    }
                    if (object) {
                        p = member_key(p);
                        if (p == nullptr) {
                            return nullptr;
                        }
                    } else {
                        p = scan::skip_integer_run(p, m_end);
                    }
                    continue;
                }
                case '"':
                    p = scan_string(p + 1);
                    break;
                case 't':
                    p = scan_literal(p, "true");
                    break;
                case 'f':
                    p = scan_literal(p, "false");
                    break;
                case 'n':
                    p = scan_literal(p, "null");
                    break;
                default:
                    if (*p == '-' || is_digit(*p)) {
                        p = scan_number(p);
                    } else {
                        error(p, "expected a value");
                        return nullptr;
                    }
                    break;
            }
            if (p == nullptr) {
                return nullptr;
            }
            // After a complete value: close containers or go on to the next element.
            for (;;) {
                if (top == 0) {
                    return p;
                }
                p = skip_space(p, m_end);
                if (p >= m_end) {
                    error(p, "");
                    return nullptr;
                }
                const char closer = closers[top - 1];
                if (*p == closer) {
                    --top;
                    ++p;
                    continue;
                }
                if (*p != ',') {
                    error(p, closer == '}' ? "expected ',' or '}'" : "expected ',' or ']'");
                    return nullptr;
                }
                p = skip_space(p + 1, m_end);
                if (closer == '}') {
                    p = member_key(p);
                    if (p == nullptr) {
                        return nullptr;
                    }
                } else {
                    p = scan::skip_integer_run(p, m_end);
                }
                break;
            }
        }
    }

    // A member's key and colon; returns the start of its value.
    const char* member_key(const char* p) {
        if (p >= m_end || *p != '"') {
            error(p, "expected a string key");
            return nullptr;
        }
        p = scan_string(p + 1);
        if (p == nullptr) {
            return nullptr;
        }
        p = skip_space(p, m_end);
        if (p >= m_end || *p != ':') {
            error(p, "expected ':'");
            return nullptr;
        }
        return p + 1;
    }

    const char* m_begin;
    const char* m_end;
    const std::string_view* m_data_bytes;
    size_t m_data_value = SIZE_MAX;
    std::string m_error;
};

uint32_t hex4(const char* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        v = v * 16 + static_cast<uint32_t>(hex_digit_value(p[i]));
    }
    return v;
}

}  // namespace

// A lone surrogate becomes U+FFFD, as the page's own TextEncoder would make it, so that
// a file name the page holds always arrives as text.
std::string unescape(const char* p, const char* end) {
    std::string out;
    out.reserve(static_cast<size_t>(end - p));
    while (p < end) {
        const char* run = p;
        while (p < end && *p != '\\') {
            ++p;
        }
        out.append(run, p);
        if (p >= end) {
            break;
        }
        const char e = p[1];
        p += 2;
        switch (e) {
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                uint32_t code = hex4(p);
                p += 4;
                if (code >= 0xD800 && code <= 0xDBFF) {
                    if (end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
                        const uint32_t low = hex4(p + 2);
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                            p += 6;
                        } else {
                            code = 0xFFFD;
                        }
                    } else {
                        code = 0xFFFD;
                    }
                } else if (code >= 0xDC00 && code <= 0xDFFF) {
                    code = 0xFFFD;
                }
                append_utf8(out, code);
                break;
            }
            default:  // '"', '\\', '/'
                out.push_back(e);
                break;
        }
    }
    return out;
}

std::string check(std::string_view text, const std::string_view* data_bytes,
                  std::vector<ArgumentObject::Member>& members) {
    return Checker(text.data(), text.data() + text.size(), data_bytes).check(members);
}

}  // namespace tarvish::json_check
