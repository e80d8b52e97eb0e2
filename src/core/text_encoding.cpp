// Reading CSV exports in the encodings banks write them in.

#include "core/text_encoding.h"

#include <array>
#include <cstdint>

#include "core/text.h"
#include "core/utf8.h"

namespace tarvish {
namespace {

// Works out which of four encodings a run of bytes is in, turns it into UTF-8, and makes simple
// guesses about the CSV inside. A charset taken from a content type by charset_of can go through
// encoding_of_label to detect_encoding, whose answer selects the decoder in decode_text.
// decode_text drops a leading byte order mark and leaves the conversion to decode_piece. The
// separator and CSV checks compare single ASCII bytes, so they belong after decoding. The
// functions share nothing but constants.
constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeMark = "\xFF\xFE";
constexpr std::string_view kUtf16BeMark = "\xFE\xFF";

// Windows-1252's bytes 0x80 to 0x9F; the five it leaves undefined map to the C1
// controls of the same number, as the WHATWG Encoding standard has it.
constexpr std::array<uint16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string_view trimmed(std::string_view text) {
    const size_t start = text.find_first_not_of(" \t\"'");
    if (start == std::string_view::npos) {
        return {};
    }
    const size_t end = text.find_last_not_of(" \t\"'");
    return text.substr(start, end - start + 1);
}

bool well_formed_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        // Bytes below 0x80 skip the call, as each is a whole character. A length of 0 means no
        // valid sequence starts here, and it must end the loop because p would not advance. Empty
        // input counts as well formed.
        const size_t length = *p < 0x80 ? 1 : utf8_sequence_length(p, end);
        if (length == 0) {
            return false;
        }
        p += length;
    }
    return true;
}

std::string decode_utf16(std::string_view bytes, bool little_endian) {
    std::string out;
    out.reserve(bytes.size());
    auto unit = [&](size_t i) -> uint32_t {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return little_endian ? (a | (b << 8)) : ((a << 8) | b);
    };
    size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        const uint32_t first = unit(i);
        // A high surrogate needs a whole second unit, and i + 3 is that unit's last byte.
        if (first >= 0xD800 && first <= 0xDBFF && i + 3 < bytes.size()) {
            const uint32_t second = unit(i + 2);
            if (second >= 0xDC00 && second <= 0xDFFF) {
                // For the units 0xD83D and 0xDE00 this is 0x10000 + (0x3D << 10) + 0x200, which is
                // 0x1F600.
                append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
                // Together with the loop's own step this passes both units. When the second unit
                // is no low surrogate it is not consumed, so it is decoded by itself on the next
                // turn.
                i += 2;
                continue;
            }
        }
        // A surrogate without its partner has no UTF-8 form and becomes U+FFFD.
        append_utf8(out, first >= 0xD800 && first <= 0xDFFF ? 0xFFFD : first);
    }
    if (i < bytes.size()) {
        append_utf8(out, 0xFFFD);  // An odd byte at the end.
    }
    return out;
}

std::string decode_windows_1252(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out.push_back(c);
        } else if (byte < 0xA0) {
            append_utf8(out, kWindows1252High[byte - 0x80]);
        } else {
            // From 0xA0 up, the byte equals the code point: 0xE9 is U+00E9.
            append_utf8(out, byte);
        }
    }
    return out;
}

}  // namespace

std::string_view encoding_name(TextEncoding encoding) {
    switch (encoding) {
        case TextEncoding::Utf8:
            return "UTF-8";
        case TextEncoding::Utf16Le:
            return "UTF-16LE";
        case TextEncoding::Utf16Be:
            return "UTF-16BE";
        case TextEncoding::Windows1252:
            return "Windows-1252";
    }
    return "UTF-8";
}

std::optional<TextEncoding> encoding_of_label(std::string_view label) {
    const std::string name = ascii_lower(trimmed(label));
    if (name == "utf-8" || name == "utf8") {
        return TextEncoding::Utf8;
    }
    // A bare "utf-16" is taken as little-endian, but a big-endian mark in the data still wins in
    // detect_encoding.
    if (name == "utf-16le" || name == "utf-16") {
        return TextEncoding::Utf16Le;
    }
    if (name == "utf-16be") {
        return TextEncoding::Utf16Be;
    }
    if (name == "windows-1252" || name == "cp1252" || name == "iso-8859-1" || name == "latin1" ||
        name == "iso8859-1" || name == "us-ascii" || name == "ascii") {
        return TextEncoding::Windows1252;
    }
    return std::nullopt;
}

std::string charset_of(std::string_view content_type) {
    const std::string lowered = ascii_lower(content_type);
    size_t at = 0;
    // A "charset" with no equals sign after it is passed over and the search goes on. The value
    // comes back in lower case without blanks or quotes at its ends: text/csv; Charset="UTF-8"
    // gives utf-8.
    while ((at = lowered.find("charset", at)) != std::string::npos) {
        size_t value = lowered.find_first_not_of(" \t", at + 7);
        if (value != std::string::npos && lowered[value] == '=') {
            const size_t end = lowered.find(';', value);
            return std::string(trimmed(std::string_view(lowered).substr(
                value + 1, end == std::string::npos ? std::string::npos : end - value - 1)));
        }
        at += 7;
    }
    return {};
}

// A byte order mark outranks the declared encoding, which outranks inspection of the bytes.
// Windows-1252 is the last resort because its decoder accepts every byte value, while ill-formed
// UTF-8 would lose characters.
TextEncoding detect_encoding(std::string_view bytes, std::optional<TextEncoding> declared) {
    if (bytes.starts_with(kUtf8Mark)) {
        return TextEncoding::Utf8;
    }
    if (bytes.starts_with(kUtf16LeMark)) {
        return TextEncoding::Utf16Le;
    }
    if (bytes.starts_with(kUtf16BeMark)) {
        return TextEncoding::Utf16Be;
    }
    if (declared) {
        return *declared;
    }
    return well_formed_utf8(bytes) ? TextEncoding::Utf8 : TextEncoding::Windows1252;
}

std::string decode_piece(std::string_view bytes, TextEncoding encoding) {
    switch (encoding) {
        case TextEncoding::Utf16Le:
        case TextEncoding::Utf16Be:
            return decode_utf16(bytes, encoding == TextEncoding::Utf16Le);
        case TextEncoding::Windows1252:
            return decode_windows_1252(bytes);
        case TextEncoding::Utf8:
            break;
    }
    return decode_utf8_lossy(bytes);
}

std::string decode_text(std::string_view bytes, TextEncoding encoding) {
    const std::string_view mark = encoding == TextEncoding::Utf16Le   ? kUtf16LeMark
                                  : encoding == TextEncoding::Utf16Be ? kUtf16BeMark
                                  : encoding == TextEncoding::Utf8    ? kUtf8Mark
                                                                      : std::string_view();
    // Only the mark of the chosen encoding is removed. Windows-1252 has none, and the leading
    // bytes of such text are kept as characters.
    if (!mark.empty() && bytes.starts_with(mark)) {
        bytes.remove_prefix(mark.size());
    }
    return decode_piece(bytes, encoding);
}

// Counts candidates on the first line, outside quotes. A doubled quote flips the flag twice and so
// changes nothing, and a line break inside quotes does not end the line.
char csv_separator(std::string_view text) {
    size_t commas = 0;
    size_t semicolons = 0;
    size_t tabs = 0;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && (c == '\n' || c == '\r')) {
            break;
        } else if (!quoted) {
            commas += c == ',';
            semicolons += c == ';';
            tabs += c == '\t';
        }
    }
    // A semicolon must beat the commas but may tie with tabs: counts of 2 semicolons, 1 comma and
    // 2 tabs give a semicolon. A line with no candidate falls through to the comma.
    if (semicolons > commas && semicolons >= tabs) {
        return ';';
    }
    if (tabs > commas && tabs > semicolons) {
        return '\t';
    }
    return ',';
}

bool looks_like_csv(std::string_view text) {
    // UTF-16 text that has not been decoded holds a zero byte for each ASCII character, so it is
    // turned down here.
    if (text.find('\n') == std::string_view::npos || text.find('\0') != std::string_view::npos) {
        return false;
    }
    return text.find_first_of(",;\t") != std::string_view::npos;
}

}  // namespace tarvish
