// Which handed-over files count as CSV, and when two captures are the same export.

#include "lib/download_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tarvish::app::comparable_text;
using tarvish::app::is_csv_text;

TEST(DownloadCapture, CsvTestMatchesTheDownloadScripts) {
    struct Case {
        std::string bytes;
        bool csv;
    };
    const Case cases[] = {
        {"a,b\n1,2\n", true},
        {"a,b\r\n", true},
        {"\xEF\xBB\xBF"
         "Date,Amount\r\n2024,1\r\n",
         true},
        {"Caf\xC3\xA9,\xE2\x82\xAC\n", true},
        {"a;b\n", false},  // no comma
        {"a,b", false},    // no line feed
        {"", false},
        {"a,\x00,b\n", false},             // a NUL byte: binary, not text
        {"a,b\n\xC3", false},              // cut UTF-8 sequence
        {"a,b\n\xE9t\xE9", false},         // Latin-1, not UTF-8
        {"PK\x03\x04,\n\xFF\xFE", false},  // a zip (an .xlsx) holding both bytes
        {"a,b\n\xED\xA0\x80", false},      // an encoded surrogate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_csv_text(c.bytes), c.csv) << testing::PrintToString(c.bytes);
    }
}

TEST(DownloadCapture, OneExportReadTwoWaysComparesEqual) {
    // The page reads a file as UTF-8 without its byte-order mark and sends that text.
    EXPECT_EQ(comparable_text("\xEF\xBB\xBF"
                              "a,b\n"),
              comparable_text("a,b\n"));
    EXPECT_EQ(comparable_text("a,\xFF\n"), "a,\xEF\xBF\xBD\n");
    // Only a leading mark goes.
    EXPECT_NE(comparable_text("a,b\n\xEF\xBB\xBF"), comparable_text("a,b\n"));
    EXPECT_NE(comparable_text("a,b\n"), comparable_text("a,b\r\n"));
}

}  // namespace
