#include "core/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/utf8.h"

namespace {

using tarvish::escape_markup;
using tarvish::percent_encode;
using tarvish::trim;

TEST(Text, TrimTakesOnlyTheGivenBlanksFromBothEnds) {
    EXPECT_EQ(trim(" \t a b \t "), "a b");
    EXPECT_EQ(trim(" \t "), "");
    EXPECT_EQ(trim(""), "");
    // Line ends are no blanks unless asked for.
    EXPECT_EQ(trim("\r\n a \r\n"), "\r\n a \r\n");
    EXPECT_EQ(trim("\r\n a \r\n", " \t\r\n"), "a");
}

// Header names, charset labels and CSV column names are compared this way whatever the
// process's locale: only ASCII letters fold, and every other byte must match exactly.
TEST(Text, AsciiCaseFoldingTouchesOnlyAsciiLetters) {
    EXPECT_EQ(tarvish::ascii_lower("Content-Type: TEXT/CSV; Charset=UTF-8"),
              "content-type: text/csv; charset=utf-8");
    EXPECT_EQ(tarvish::ascii_lower("\xC3\x89T\xC3\xA9 [@`{]"), "\xC3\x89t\xC3\xA9 [@`{]");
    const struct {
        std::string_view a;
        std::string_view b;
        bool equal;
    } cases[] = {
        {"Content-Length", "content-length", true},
        {"", "", true},
        {"Location", "Locatio", false},
        {"a@", "A`", false},              // neighbours of the letter ranges do not fold
        {"\xC3\x89", "\xC3\xA9", false},  // nor does anything outside ASCII
        {"Running Balance", "running balance", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tarvish::ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    }
}

TEST(Text, MarkupEscapingLeavesNothingThatOpensATagOrLeavesAnAttribute) {
    const std::string hostile = "<a href=\"x\" title='y'>&amp;</a> Caf\xC3\xA9";
    EXPECT_EQ(escape_markup(hostile),
              "&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;amp;&lt;/a&gt; Caf\xC3\xA9");
    EXPECT_EQ(escape_markup(hostile, false),
              "&lt;a href=\"x\" title='y'&gt;&amp;amp;&lt;/a&gt; Caf\xC3\xA9");
    EXPECT_EQ(escape_markup(std::string_view("a\0b", 3)), std::string("a\0b", 3));
}

TEST(Text, PercentEncodingWritesEveryOtherByteAsUpperCaseHex) {
    EXPECT_EQ(percent_encode("a-z_0.9~ /?&=%\xC3\xA9", tarvish::is_unreserved),
              "a-z_0.9~%20%2F%3F%26%3D%25%C3%A9");
    EXPECT_EQ(
        percent_encode(std::string_view("\0\x7F\xFF", 3), [](unsigned char) { return false; }),
        "%00%7F%FF");
    EXPECT_EQ(percent_encode("", tarvish::is_unreserved), "");
}

// The one UTF-8 check: the first byte that starts no well-formed character, by the
// strict rules (no overlong forms, no surrogates, nothing above U+10FFFF).
TEST(Text, TheUtf8CheckFindsTheFirstByteThatStartsNoCharacter) {
    constexpr size_t kNone = std::string_view::npos;
    const struct {
        std::string_view text;
        size_t bad;
    } cases[] = {
        {"", kNone},
        {std::string_view("a\0b", 3), kNone},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", kNone},
        {"ab\xC3", 2},
        {"\xC3\xA9\xFF", 2},
        {"\xC0\xAF", 0},
        {"\xE0\x80\x80", 0},
        {"x\xED\xA0\x80", 1},
        {"\xF4\x90\x80\x80", 0},
        {"\xE2\x82z", 0},
        {"ok\x80", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tarvish::invalid_utf8_at(c.text), c.bad) << c.text;
        EXPECT_EQ(tarvish::is_valid_utf8(c.text), c.bad == kNone) << c.text;
    }
}

}  // namespace
