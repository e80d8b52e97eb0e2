#pragma once

// Small text transformations that several layers share: trimming, lower case, escaping
// for HTML and XML, and percent-encoding.

#include <string>
#include <string_view>

namespace tarvish {

// `text` without the characters of `blanks` at either end.
std::string_view trim(std::string_view text, std::string_view blanks = " \t");

// `text` with the ASCII letters in lower case; other bytes are copied.
std::string ascii_lower(std::string_view text);

// True when `a` and `b` differ at most in the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

// `text` with "&", "<" and ">" as character references, and with "\"" and "'" too when
// `quotes` (needed inside an attribute value, harmless in element content). Valid in
// HTML and in XML; the bytes are otherwise copied, so the caller sees to valid UTF-8.
std::string escape_markup(std::string_view text, bool quotes = true);

// `text` with every byte for which `keep` is false written as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text, bool (*keep)(unsigned char));

// The unreserved characters of RFC 3986: letters, digits, "-", "_", "." and "~".
bool is_unreserved(unsigned char c);

}  // namespace tarvish
