#include "core/multipart.h"
#include "support/multipart_body.h"

#include <gtest/gtest.h>

#include <span>
#include <string>

namespace tarvish::multipart {
namespace {

// The body is the prefix, the bytes unchanged and the suffix, and its announced length
// is that of the body built.
TEST(Multipart, BodyIsPrefixDataAndSuffix) {
    EXPECT_EQ(body_prefix("ä.csv"),
              "------tarvish-upload-boundary\r\n"
              "Content-Disposition: form-data; name=\"files\"; filename=\"ä.csv\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n");
    EXPECT_EQ(body_suffix(), "\r\n------tarvish-upload-boundary--\r\n");

    const std::vector<uint8_t> data = {'"', '\r', '\n', 0};
    const auto body = build_body("a\"b", data);
    EXPECT_EQ(std::string(body.begin(), body.end()),
              body_prefix("a\"b") + std::string("\"\r\n\0", 4) + std::string(body_suffix()));
    EXPECT_EQ(body.size(), body_length(5, 4));
}

// Only the three bytes that could end the quoted name or the header line change.
TEST(Multipart, FileNameIsEncodedAsBrowsersDo) {
    const struct {
        std::string name;
        std::string encoded;
    } cases[] = {
        {"wise-transactions-1700000000000.csv", "wise-transactions-1700000000000.csv"},
        {"", ""},
        {"\xc3\xbc \xff %22 ;\\ '\t.csv", "\xc3\xbc \xff %22 ;\\ '\t.csv"},
        {"a\"b", "a%22b"},
        {"x\r\nContent-Type: text/html\r\n\r\n\"", "x%0D%0AContent-Type: text/html%0D%0A%0D%0A%22"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_filename(c.name), c.encoded);
        EXPECT_EQ(body_prefix(c.name),
                  "------tarvish-upload-boundary\r\n"
                  "Content-Disposition: form-data; name=\"files\"; filename=\"" +
                      c.encoded +
                      "\"\r\n"
                      "Content-Type: application/octet-stream\r\n\r\n");
    }
}

TEST(Multipart, DataHoldingTheDelimiterIsFound) {
    const std::string boundary(kBoundary);
    const struct {
        std::string data;
        bool holds;
    } cases[] = {
        {"a\r\n--" + boundary + "\r\nrest", true},
        {"a\r\n--" + boundary, true},
        {"\r\n--" + boundary + "--\r\n", true},
        // The prefix ends in CRLF, which completes a delimiter at the very start.
        {"--" + boundary + "\r\n", true},
        {"", false},
        {"a--" + boundary, false},
        {"a\n--" + boundary, false},
        {"a\r\n--" + boundary.substr(0, boundary.size() - 1), false},
        {"\r\n-" + boundary, false},
        {std::string("\0\r\n--", 5) + "----tarvish-upload-boundarx", false},
    };
    for (const auto& c : cases) {
        const std::span bytes(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size());
        EXPECT_EQ(holds_delimiter(bytes), c.holds) << c.data;
    }
}

}  // namespace
}  // namespace tarvish::multipart
