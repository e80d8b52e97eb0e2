// Which handed-over files count as CSV, and when two captures are the same export.

#include "lib/download_capture.h"

#include <gtest/gtest.h>

#include <string>

#include "core/text_encoding.h"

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
    // Each copy is read in its own encoding, without its byte-order mark.
    EXPECT_EQ(comparable_text("\xEF\xBB\xBF"
                              "a,b\n"),
              comparable_text("a,b\n"));
    // Not UTF-8 and no charset named: Windows-1252, as spreadsheet programs write it.
    EXPECT_EQ(comparable_text("a,\xFF\x80\n"), "a,\xC3\xBF\xE2\x82\xAC\n");
    // UTF-16 with its mark, and the same text sent as UTF-8 by the page.
    EXPECT_EQ(comparable_text(std::string("\xFF\xFE"
                                          "a\0,\0\xE9\0\n\0",
                                          10)),
              comparable_text("a,\xC3\xA9\n"));
    EXPECT_EQ(comparable_text(std::string("\xFE\xFF\0a\0,\0\xE9\0\n", 10)),
              comparable_text("a,\xC3\xA9\n"));
    // A charset the site named holds when the file has no mark.
    EXPECT_EQ(comparable_text("a;\xE9\n", tarvish::TextEncoding::Windows1252),
              comparable_text("a;\xC3\xA9\n"));
    // Only a leading mark goes.
    EXPECT_NE(comparable_text("a,b\n\xEF\xBB\xBF"), comparable_text("a,b\n"));
    EXPECT_NE(comparable_text("a,b\n"), comparable_text("a,b\r\n"));
}

TEST(DownloadCapture, LabelledOrNamedCsvIsTakenInAnyEncoding) {
    using tarvish::app::is_labelled_csv;
    EXPECT_TRUE(is_labelled_csv("text/csv", ""));
    EXPECT_TRUE(is_labelled_csv("TEXT/CSV", ""));
    EXPECT_TRUE(is_labelled_csv("application/octet-stream", "Statement.CSV"));
    EXPECT_FALSE(is_labelled_csv("application/zip", "statement.zip"));
    EXPECT_FALSE(is_labelled_csv("application/pdf", "statement.pdf"));
}

TEST(DownloadCapture, SeparatorsAndEncodingsOfBanksExports) {
    using tarvish::csv_separator;
    using tarvish::looks_like_csv;
    EXPECT_EQ(csv_separator("a,b,c\n"), ',');
    EXPECT_EQ(csv_separator("Datum;Betrag;\"Text, lang\"\n"), ';');
    EXPECT_EQ(csv_separator("a\tb\tc\n1,5\t2\t3\n"), '\t');
    EXPECT_EQ(csv_separator("nothing\n"), ',');
    EXPECT_TRUE(looks_like_csv("a;b\n"));
    EXPECT_TRUE(looks_like_csv("a\tb\n"));
    EXPECT_FALSE(looks_like_csv("a b\n"));
    EXPECT_FALSE(looks_like_csv("a,b"));
    EXPECT_FALSE(looks_like_csv(std::string("a,\0b\n", 5)));
    EXPECT_EQ(tarvish::encoding_of_label("ISO-8859-1"), tarvish::TextEncoding::Windows1252);
    EXPECT_EQ(tarvish::encoding_of_label("\"utf-16le\""), tarvish::TextEncoding::Utf16Le);
    EXPECT_EQ(tarvish::encoding_of_label("koi8-r"), std::nullopt);
    EXPECT_EQ(tarvish::charset_of("text/csv; Charset=\"windows-1252\"; header=present"),
              "windows-1252");
    EXPECT_EQ(tarvish::charset_of("text/csv"), "");
}

}  // namespace
