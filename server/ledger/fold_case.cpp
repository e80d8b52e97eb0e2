// Unicode case folding of the text that search compares, with a fast path for Latin-1.

#include "fold_case.h"

#include <unicode/unistr.h>

namespace tarvish::ledger {

std::string fold_case(std::string_view text) {
    // ASCII and the Latin-1 letters fold to their lower case by a fixed offset; only
    // other text (and ß, which folds to "ss") needs the full tables.
    std::string out(text);
    bool simple = true;
    for (size_t i = 0; i < out.size() && simple; ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (c >= 'A' && c <= 'Z') {
            out[i] = static_cast<char>(c + 0x20);
        } else if (c == 0xC3 && i + 1 < out.size()) {
            // U+00C0..U+00DE but U+00D7 (the multiplication sign) and U+00DF.
            const auto next = static_cast<unsigned char>(out[i + 1]);
            if (next >= 0x80 && next <= 0x9E && next != 0x97) {
                out[i + 1] = static_cast<char>(next + 0x20);
            } else if (next < 0xA0 || next > 0xBF) {
                simple = next == 0x97;
            }
            ++i;
        } else if (c >= 0x80) {
            simple = false;
        }
    }
    if (simple) {
        return out;
    }
    out.clear();
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .foldCase()
        .toUTF8String(out);
    return out;
}

}  // namespace tarvish::ledger
