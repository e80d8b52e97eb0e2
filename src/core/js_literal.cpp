// JSON string literals for the texts the program writes into scripts.

#include "core/js_literal.h"

namespace tarvish {

void append_json_string_literal(std::string& out, std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    // Runs of characters that need no escape are copied whole; bytes of UTF-8
    // sequences pass through untouched, so the text reads back exactly as it was.
    size_t plain = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        const auto byte = static_cast<unsigned char>(value[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') {
            continue;
        }
        out.append(value.substr(plain, i - plain));
        plain = i + 1;
        switch (byte) {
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
                out += "\\u00";
                out.push_back(kHex[byte >> 4]);
                out.push_back(kHex[byte & 0x0f]);
        }
    }
    out.append(value.substr(plain));
    out.push_back('"');
}

std::string json_string_literal(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    append_json_string_literal(out, value);
    return out;
}

}  // namespace tarvish
