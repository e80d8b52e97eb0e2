// The words of an outcome as the person reads them on the bar and the Launcher line.

#include <gtest/gtest.h>

#include <string>

#include "lib/outcome.h"

namespace {

TEST(OutcomeWords, AnHtmlErrorPageShowsItsStatusLineOnly) {
    const std::string nginx =
        "<html>\r\n<head><title>413 Request Entity Too Large</title></head>\r\n<body>\r\n"
        "<center><h1>413 Request Entity Too Large</h1></center>\r\n</body>\r\n</html>\r\n";
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"Upload failed (413 Payload Too Large): " + nginx,
         "Upload failed (413 Payload Too Large)"},
        {"wise-transactions-1.csv: Upload failed (502 Bad Gateway): \n <!DOCTYPE html><p>x</p>",
         "wise-transactions-1.csv: Upload failed (502 Bad Gateway)"},
        {"Upload failed (500 Internal Server Error): <HEAD><TITLE>x</TITLE></HEAD>",
         "Upload failed (500 Internal Server Error)"},
        // A text answer, even one that mentions markup, is the server's own words.
        {"Upload failed (500 Internal Server Error): storage is full",
         "Upload failed (500 Internal Server Error): storage is full"},
        {"Upload failed (400 Bad Request): a <b> tag is not allowed",
         "Upload failed (400 Bad Request): a <b> tag is not allowed"},
        {"Upload failed: error sending request for url (http://127.0.0.1:9/upload)",
         "Upload failed: error sending request for url (http://127.0.0.1:9/upload)"},
        {"Could not find download button", "Could not find download button"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tarvish::app::without_markup(c.text), c.shown) << c.text;
    }
}

// A download that is not sent, named by what the site called it and what it is, in a
// sentence after the outcome.
TEST(OutcomeWords, ADownloadNotSentIsNamedAfterTheOutcome) {
    using tarvish::app::not_sent_text;
    const struct {
        std::string name;
        std::string type;
        std::string named;
    } cases[] = {
        {"statement.zip", "application/octet-stream", "statement.zip (a ZIP archive)"},
        {"Auszug.PDF", "", "Auszug.PDF (a PDF document)"},
        {"", "application/x-zip-compressed", "a download (a ZIP archive)"},
        {"report.xls", "Application/VND.ms-Excel",
         "report.xls (a file of type application/vnd.ms-excel)"},
        {"notes", "", "notes (a file of unknown type)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(not_sent_text(c.name, c.type), c.named) << c.name;
    }
    using tarvish::app::with_not_sent;
    EXPECT_EQ(with_not_sent("Uploaded a.csv (4 bytes) to example.org", {}),
              "Uploaded a.csv (4 bytes) to example.org");
    EXPECT_EQ(with_not_sent("Uploaded a.csv (4 bytes) to example.org",
                            {not_sent_text("", "application/pdf"), "b.zip (a ZIP archive)"}),
              "Uploaded a.csv (4 bytes) to example.org. A download (a PDF document) and b.zip (a "
              "ZIP archive) were not sent");
    EXPECT_EQ(with_not_sent("Export stopped: the site said no.", {"b.zip (a ZIP archive)"}),
              "Export stopped: the site said no. b.zip (a ZIP archive) was not sent");

    // A page that starts any number of files gets the first few named and the rest
    // counted, on a line and in a list that stay short.
    tarvish::app::FileNames many;
    for (int i = 0; i < 1000; ++i) {
        many.add(std::to_string(i) + ".zip (a ZIP archive)");
    }
    EXPECT_EQ(many.names.size(), tarvish::app::FileNames::kNamed);
    EXPECT_EQ(many.size(), 1000u);
    const std::string line = with_not_sent("Export stopped: the site said no.", many);
    EXPECT_TRUE(line.starts_with("Export stopped: the site said no. 0.zip (a ZIP archive), 1.zip"))
        << line;
    EXPECT_TRUE(line.ends_with("3.zip (a ZIP archive) and 996 more files were not sent")) << line;
    EXPECT_EQ(tarvish::app::uploaded_text({"a.csv (4 bytes)", "b.csv (5 bytes)"},
                                          "https://example.org/u"),
              "Uploaded a.csv (4 bytes) and b.csv (5 bytes) to example.org");
}

}  // namespace
