#include "core/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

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

}  // namespace
