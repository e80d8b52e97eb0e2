// Answer text decoding and status texts.
#include <gtest/gtest.h>

#include <string>

#include "core/status_phrase.h"
#include "core/utf8.h"
#include "net/http.h"

namespace {

using tarvish::decode_utf8_lossy;

const std::string kFffd = "\xEF\xBF\xBD";

// One U+FFFD per maximal subpart, as the WHATWG decoder and Unicode's recommended
// practice give it; a byte that breaks a sequence starts the next one.
TEST(Utf8Lossy, MaximalSubparts) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"", ""},
        {"plain \x7F", "plain \x7F"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a\x80"
         "b",
         "a" + kFffd + "b"},
        {"\xC0\xAF", kFffd + kFffd},              // overlong lead bytes are invalid alone
        {"\xE0\x80\x80", kFffd + kFffd + kFffd},  // overlong three-byte form
        {"\xED\xA0\x80", kFffd + kFffd + kFffd},  // surrogate
        {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
        {"\xF5", kFffd},
        {"\xE2\x82", kFffd},  // truncated at the end: one subpart
        {"\xE2\x82"
         "A",
         kFffd + "A"},
        {"\xF0\x9F\x98", kFffd},
        {"\xF0\x9F\x98\xC3\xA9", kFffd + "\xC3\xA9"},
        {"\xE2\xE2\x82\xAC", kFffd + "\xE2\x82\xAC"},
        {"\xFF\xFE", kFffd + kFffd},
        // The example of the Unicode standard's section 3.9 (U+FFFD substitution).
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8Lossy, ResponseTextIgnoresNothingButMalformedBytes) {
    tarvish::net::Response response;
    std::string body("ok\0\xFFz", 5);
    response.body.assign(body.begin(), body.end());
    EXPECT_EQ(response.text(), std::string("ok\0", 3) + kFffd + "z");
}

TEST(StatusText, StandardPhrasesInHttp11Wording) {
    struct Case {
        int status;
        const char* text;
    };
    const Case cases[] = {
        {200, "200 OK"},
        {203, "203 Non Authoritative Information"},
        {299, "299 <unknown status code>"},
        {306, "306 <unknown status code>"},
        {404, "404 Not Found"},
        {413, "413 Payload Too Large"},
        {414, "414 URI Too Long"},
        {416, "416 Range Not Satisfiable"},
        {418, "418 I'm a teapot"},
        {422, "422 Unprocessable Entity"},
        {499, "499 <unknown status code>"},
        {500, "500 Internal Server Error"},
        {505, "505 HTTP Version Not Supported"},
        {511, "511 Network Authentication Required"},
        {599, "599 <unknown status code>"},
        {0, "0 <unknown status code>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tarvish::status_text(c.status), c.text);
    }
}

}  // namespace
