// Trimming, escaping for HTML and XML, and percent-encoding.

#include "core/text.h"

namespace tarvish {
namespace {

// Only ASCII letters fold: the texts compared are protocol and file-format names, which
// must not follow the process's locale.
char fold(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// The returned view points into text, so that storage must outlive it. Empty or all-blank input
// gives an empty view. With a space as the blank, "  a b " begins at index 2 and ends at index 4,
// which gives 3 characters.
std::string_view trim(std::string_view text, std::string_view blanks) {
    const size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string_view::npos) {
        return {};
    }
    // begin was found, so a last non-blank exists too and the second search cannot return npos.
    return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = fold(c);
    }
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

std::string escape_markup(std::string_view text, bool quotes) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input means that the ampersand of an entity just written is not escaped
    // again.
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += quotes ? "&quot;" : "\"";
                break;
            case '\'':
                out += quotes ? "&#39;" : "'";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string percent_encode(std::string_view text, bool (*keep)(unsigned char)) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte such as 0xC3 would be negative, and the shift below would
        // index outside kDigits. The byte 0xC3 gives "%C3", so a character of two UTF-8 bytes
        // becomes two triplets.
        const auto byte = static_cast<unsigned char>(c);
        if (keep(byte)) {
            out += c;
        } else {
            out += '%';
            out += kDigits[byte >> 4];
            out += kDigits[byte & 0x0F];
        }
    }
    return out;
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

}  // namespace tarvish
