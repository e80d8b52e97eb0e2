// JSON string literals for the texts the program writes into scripts.

#include "core/js_literal.h"

namespace tarvish {

std::string json_string_literal(std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size() + 2);
    out.push_back('"');
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[byte >> 4]);
                    out.push_back(kHex[byte & 0x0f]);
                } else {
                    // Bytes of UTF-8 sequences pass through untouched, so the text
                    // reads back exactly as it was inserted.
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace tarvish
