// Host parsing for URLs: domains through IDNA, IPv4 in all its numeric forms,
// IPv6 and opaque hosts.

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/hex.h"
#include "core/owned_ptr.h"
#include "core/url.h"
#include "url_internal.h"

namespace tarvish::url_detail {
namespace {

bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// One IPv4 part: decimal, octal with a leading zero, or hexadecimal after "0x".
// Values are capped just above 2^32 so that long inputs cannot overflow.
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) {
        return std::nullopt;
    }
    unsigned radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    uint64_t value = 0;
    constexpr uint64_t kCap = uint64_t{1} << 33;
    for (char ch : input) {
        auto c = static_cast<unsigned char>(ch);
        unsigned digit = 0;
        if (radix == 16 && is_ascii_hex_digit(c)) {
            digit = static_cast<unsigned>(hex_digit_value(ch));
        } else if (radix != 16 && c >= '0' && c < '0' + radix) {
            digit = c - unsigned{'0'};
        } else {
            return std::nullopt;
        }
        value = value * radix + digit;
        if (value > kCap) {
            value = kCap;
        }
    }
    return value;
}

bool ends_in_a_number(std::string_view input) {
    if (!input.empty() && input.back() == '.') {
        input.remove_suffix(1);
    }
    size_t dot = input.rfind('.');
    std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
    if (!last.empty()) {
        bool all_digits = true;
        for (char c : last) {
            all_digits = all_digits && is_ascii_digit(static_cast<unsigned char>(c));
        }
        if (all_digits) {
            return true;
        }
    }
    return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view input) {
    std::array<uint64_t, 4> numbers{};
    size_t count = 0;
    if (!input.empty() && input.back() == '.' && input.size() > 1) {
        input.remove_suffix(1);
    }
    size_t start = 0;
    while (true) {
        size_t dot = input.find('.', start);
        std::string_view part = input.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (count == 4) {
            return fail(std::string(kInvalidIpv4));
        }
        auto number = parse_ipv4_number(part);
        if (!number) {
            return fail(std::string(kInvalidIpv4));
        }
        numbers[count++] = *number;
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    for (size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) {
            return fail(std::string(kInvalidIpv4));
        }
    }
    uint64_t last = numbers[count - 1];
    if (last >= (uint64_t{1} << (8 * (5 - count)))) {
        return fail(std::string(kInvalidIpv4));
    }
    uint64_t address = last;
    for (size_t i = 0; i + 1 < count; ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    std::string out;
    out.reserve(15);
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift != 0) {
            out.push_back('.');
        }
    }
    return out;
}

Result<std::string> parse_ipv6(std::string_view input) {
    std::array<uint16_t, 8> address{};
    size_t piece_index = 0;
    std::optional<size_t> compress;
    size_t p = 0;
    const size_t n = input.size();
    auto at = [&input, n](size_t i) -> int {
        return i < n ? static_cast<unsigned char>(input[i]) : -1;
    };
    auto failure = [] { return fail(std::string(kInvalidIpv6)); };

    if (at(p) == ':') {
        if (at(p + 1) != ':') {
            return failure();
        }
        p += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (at(p) != -1) {
        if (piece_index == 8) {
            return failure();
        }
        if (at(p) == ':') {
            if (compress) {
                return failure();
            }
            ++p;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        size_t length = 0;
        while (length < 4 && is_ascii_hex_digit(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_digit_value(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) {
                return failure();
            }
            p -= length;
            if (piece_index > 6) {
                return failure();
            }
            int numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return failure();
                    }
                }
                if (!is_ascii_digit(at(p))) {
                    return failure();
                }
                while (is_ascii_digit(at(p))) {
                    auto number = static_cast<unsigned>(at(p) - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return failure();
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) {
                        return failure();
                    }
                    ++p;
                }
                address[piece_index] =
                    static_cast<uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece_index;
                }
            }
            if (numbers_seen != 4) {
                return failure();
            }
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == -1) {
                return failure();
            }
        } else if (at(p) != -1) {
            return failure();
        }
        address[piece_index] = static_cast<uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return failure();
    }

    // The first longest run of two or more zero pieces is written as "::".
    size_t best_start = 8;
    size_t best_length = 1;
    for (size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < 8 && address[j] == 0) {
            ++j;
        }
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    std::string out = "[";
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        uint16_t piece = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = static_cast<unsigned>(piece >> shift) & 0xFu;
            if (digit != 0 || started || shift == 0) {
                out.push_back(kHex[digit]);
                started = true;
            }
        }
        if (i != 7) {
            out.push_back(':');
        }
    }
    out.push_back(']');
    return out;
}

Result<std::string> parse_opaque_host(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (char ch : input) {
        auto c = static_cast<unsigned char>(ch);
        if (is_forbidden_host_code_point(c)) {
            return fail(std::string(kInvalidDomainCharacter));
        }
        percent_encode_append(out, c, kC0ControlSet);
    }
    return out;
}

using IdnaPtr = OwnedPtr<UIDNA, uidna_close>;

const UIDNA* idna_instance() {
    // One instance serves every thread: ICU's UTS #46 objects are immutable once built.
    static const IdnaPtr instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        IdnaPtr idna(
            uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                            &status));
        if (U_FAILURE(status)) {
            idna.reset();
        }
        return idna;
    }();
    return instance.get();
}

// ICU cannot switch off the hyphen and DNS length checks, so their errors are
// dropped here; every other error makes the domain invalid.
constexpr uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

Result<std::string> idna_to_ascii(const std::string& domain) {
    const UIDNA* idna = idna_instance();
    if (idna == nullptr || domain.size() > INT32_MAX / 4) {
        return fail(std::string(kInvalidIdna));
    }
    std::string out(domain.size() * 2 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t length =
            uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                   out.data(), static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<size_t>(length) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status) || (static_cast<uint32_t>(info.errors) & ~kIgnoredIdnaErrors) != 0) {
            return fail(std::string(kInvalidIdna));
        }
        out.resize(static_cast<size_t>(length));
        return out;
    }
    return fail(std::string(kInvalidIdna));
}

bool needs_idna(std::string_view domain) {
    for (size_t i = 0; i < domain.size(); ++i) {
        auto c = static_cast<unsigned char>(domain[i]);
        if (c >= 0x80) {
            return true;
        }
        bool label_start = i == 0 || domain[i - 1] == '.';
        if (label_start && domain.size() - i >= 4 && ascii_lower(domain[i]) == 'x' &&
            ascii_lower(domain[i + 1]) == 'n' && domain[i + 2] == '-' && domain[i + 3] == '-') {
            return true;
        }
    }
    return false;
}

Result<std::string> domain_to_ascii(std::string domain) {
    std::string ascii;
    if (needs_idna(domain)) {
        auto converted = idna_to_ascii(domain);
        if (!converted) {
            return converted;
        }
        ascii = std::move(*converted);
    } else {
        // For ASCII without Punycode labels, UTS #46 processing is plain lower-casing.
        ascii = std::move(domain);
        for (char& c : ascii) {
            c = ascii_lower(c);
        }
    }
    if (ascii.empty()) {
        return fail(std::string(kInvalidIdna));
    }
    for (char c : ascii) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
            return fail(std::string(kInvalidDomainCharacter));
        }
    }
    return ascii;
}

}  // namespace

Result<std::string> parse_host(std::string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) {
            return fail(std::string(kInvalidIpv6));
        }
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (is_opaque) {
        return parse_opaque_host(input);
    }
    auto ascii = domain_to_ascii(percent_decode(input));
    if (!ascii) {
        return ascii;
    }
    if (ends_in_a_number(*ascii)) {
        return parse_ipv4(*ascii);
    }
    return ascii;
}

}  // namespace tarvish::url_detail

namespace tarvish {

std::string percent_decode(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    for (size_t i = 0; i < input.size(); ++i) {
        auto c = static_cast<unsigned char>(input[i]);
        if (c == '%' && i + 2 < input.size() &&
            url_detail::is_ascii_hex_digit(static_cast<unsigned char>(input[i + 1])) &&
            url_detail::is_ascii_hex_digit(static_cast<unsigned char>(input[i + 2]))) {
            out.push_back(static_cast<char>(hex_digit_value(input[i + 1]) * 16 +
                                            hex_digit_value(input[i + 2])));
            i += 2;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

}  // namespace tarvish
