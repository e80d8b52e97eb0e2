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
        {"Upload failed (413 Payload Too Large): " + nginx, "Upload failed (413 Payload Too Large)"},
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

}  // namespace
