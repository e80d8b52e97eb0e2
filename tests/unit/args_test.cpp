/*
 * Tests how command arguments are bound from a call's payload to text or bytes, and the exact
 * error messages for bad input. An argument object arrives either as JSON text or as JSON text
 * with the byte array moved behind it. The helpers text_or_error and bytes_or_error turn a result
 * into one "ok:" or "err:" string and, through through_both, bind the second form too wherever
 * bytes_form can build it. A table case therefore checks that both forms give the same answer.
 * Other tests compare with nlohmann's parser or build the payloads by hand.
 */
#include "core/args.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tarvish {
namespace {

CallArgs json_args(std::string text) {
    // The last field is the length of the text; the tests here set it only when bytes follow the
    // text.
    return CallArgs{CallArgs::Kind::Json, Payload(std::move(text)), 0};
}

// The same argument as the page's bridge sends it when `data` is a plain array of byte
// values: `0` in place of the array, and the bytes after the text. None when the page
// would send the JSON text.
std::optional<CallArgs> bytes_form(const std::string& json) {
    const CallArgs plain = json_args(json);
    const ArgumentObject object(plain);
    const ArgumentObject::Member* data = object.find("data");
    if (data == nullptr) {
        return std::nullopt;
    }
    // With exceptions turned off a parse error gives a discarded value, which is not an array and
    // so ends in nullopt below.
    const auto value = nlohmann::json::parse(
        json.substr(data->value_begin, data->value_end - data->value_begin), nullptr, false);
    if (!value.is_array()) {
        return std::nullopt;
    }
    std::string bytes;
    for (const auto& element : value) {
        // Negative numbers, fractions such as 1.0 and values above 255 have no byte form, so those
        // cases run only as JSON text.
        if (!element.is_number_unsigned() || element.get<uint64_t>() > 255) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<char>(element.get<uint64_t>()));
    }
    // For {"data":[1,2]} the value spans bytes 8 to 13, so the text becomes {"data":0} with a
    // length of 10, and the bytes 1 and 2 follow it.
    std::string text = json.substr(0, data->value_begin) + "0" + json.substr(data->value_end);
    const size_t length = text.size();
    return CallArgs{CallArgs::Kind::JsonWithBytes, Payload(text + bytes), length};
}

template <class Bind>
std::string through_both(const std::string& json, Bind bind) {
    // The result for the plain text is the one returned; the byte form only has to agree with it.
    const std::string result = bind(json_args(json));
    if (auto other = bytes_form(json)) {
        EXPECT_EQ(bind(*other), result) << "with the bytes apart: " << json.substr(0, 80);
    }
    return result;
}

std::string text_or_error(const std::string& json, std::string_view key = "serverUrl") {
    return through_both(json, [key](const CallArgs& args) {
        // The prefix keeps a bound value apart from an error message with the same words.
        auto bound = bind_text(args, "upload_file", key);
        return bound ? "ok:" + *bound : "err:" + bound.error();
    });
}

std::string bytes_or_error(const std::string& json) {
    return through_both(json, [](const CallArgs& args) {
        auto bound = bind_bytes(args, "upload_file", "data");
        if (!bound) {
            return "err:" + bound.error();
        }
        std::string joined = "ok:";
        for (uint8_t b : *bound) {
            // Each value is followed by a comma, so [1,2,3] gives "ok:1,2,3," and an empty array
            // gives "ok:".
            joined += std::to_string(b) + ",";
        }
        return joined;
    });
}

// The leading "err:" comes from the helpers above and is not part of the message itself.
const std::string kTextPrefix = "err:invalid args `serverUrl` for command `upload_file`: ";
const std::string kDataPrefix = "err:invalid args `data` for command `upload_file`: ";

TEST(BindText, ReadsJsonStrings) {
    struct Case {
        std::string json;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"({"serverUrl":"http://x"})", "ok:http://x"},
        {R"( { "other" : [1, {"a": null}], "serverUrl" : "a" , "more": true } )", "ok:a"},
        {R"({"serverUrl":"q\"\\\/\b\f\n\r\t"})", "ok:q\"\\/\b\f\n\r\t"},
        {R"({"serverUrl":"\u00e9\u20AC\ud83d\ude00 é"})", "ok:\u00e9\u20ac\U0001F600 é"},
        {R"({"serverUrl":"\ud800x\udc00\ud800\u0041"})", "ok:\uFFFDx\uFFFD\uFFFDA"},
        {R"({"server\u0055rl":"escaped key"})", "ok:escaped key"},
        {R"({"serverUrl":"first","serverUrl":"last"})", "ok:last"},
        {R"({"serverUrl":""})", "ok:"},
        {R"({})", kTextPrefix + "command upload_file missing required key serverUrl"},
        {R"({"serverurl":"a"})",
         kTextPrefix + "command upload_file missing required key serverUrl"},
        {R"(["serverUrl"])", kTextPrefix + "command upload_file missing required key serverUrl"},
        {R"("serverUrl")", kTextPrefix + "command upload_file missing required key serverUrl"},
        {R"(null)", kTextPrefix + "command upload_file missing required key serverUrl"},
        {R"({"serverUrl":5})", kTextPrefix + "invalid type: integer `5`, expected a string"},
        {R"({"serverUrl":-5})", kTextPrefix + "invalid type: integer `-5`, expected a string"},
        {R"({"serverUrl":1.5})",
         kTextPrefix + "invalid type: floating point `1.5`, expected a string"},
        {R"({"serverUrl":1e2})",
         kTextPrefix + "invalid type: floating point `100.0`, expected a string"},
        {R"({"serverUrl":null})", kTextPrefix + "invalid type: null, expected a string"},
        {R"({"serverUrl":true})", kTextPrefix + "invalid type: boolean `true`, expected a string"},
        {R"({"serverUrl":false})",
         kTextPrefix + "invalid type: boolean `false`, expected a string"},
        {R"({"serverUrl":{"a":1}})", kTextPrefix + "invalid type: map, expected a string"},
        {R"({"serverUrl":[]})", kTextPrefix + "invalid type: sequence, expected a string"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_or_error(c.json), c.expected) << c.json;
    }
}

TEST(BindText, RawBytesPayloadIsRefused) {
    // A call that consists of bytes alone has no keys, so the message names the kind of payload
    // instead of a missing key.
    CallArgs args{CallArgs::Kind::RawBytes, Payload(std::string("\x01\x02", 2)), 0};
    auto bound = bind_text(args, "upload_file", "serverUrl");
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(),
              "invalid args `serverUrl` for command `upload_file`: command upload_file expected a "
              "value for key serverUrl but the IPC call used a bytes payload");
}

TEST(BindBytes, ReadsByteArrays) {
    struct Case {
        std::string json;
        std::string expected;
    };
    // A wrong element gives "expected u8", while a wrong value in place of the array gives
    // "expected a sequence". Integers are named as such up to 18446744073709551615, the largest
    // 64-bit value; one more is reported as floating point, as is -0. A fraction or exponent makes
    // a number floating point even if its value would fit, so 1.0 is refused, and 1e400 overflows
    // to inf. With several bad elements the first one is named, as in [1,2,256,-1], which reports
    // 256.
    const std::vector<Case> cases = {
        {R"({"data":[]})", "ok:"},
        {R"({"data":[ ]})", "ok:"},
        {R"({"data":[0,255,1,10,100,99,9]})", "ok:0,255,1,10,100,99,9,"},
        {"{\"data\" :\n[ 1 ,\t2\r\n,3 ] }", "ok:1,2,3,"},
        {R"({"data":[1],"data":[2,3]})", "ok:2,3,"},
        {R"({"data":[256]})", kDataPrefix + "invalid value: integer `256`, expected u8"},
        {R"({"data":[-1]})", kDataPrefix + "invalid value: integer `-1`, expected u8"},
        {R"({"data":[1000]})", kDataPrefix + "invalid value: integer `1000`, expected u8"},
        {R"({"data":[18446744073709551615]})",
         kDataPrefix + "invalid value: integer `18446744073709551615`, expected u8"},
        {R"({"data":[18446744073709551616]})",
         kDataPrefix + "invalid type: floating point `18446744073709551616.0`, expected u8"},
        {R"({"data":[-0]})", kDataPrefix + "invalid type: floating point `-0.0`, expected u8"},
        {R"({"data":[1.5]})", kDataPrefix + "invalid type: floating point `1.5`, expected u8"},
        {R"({"data":[1e2]})", kDataPrefix + "invalid type: floating point `100.0`, expected u8"},
        {R"({"data":[1.0]})", kDataPrefix + "invalid type: floating point `1.0`, expected u8"},
        {R"({"data":[1e400]})", kDataPrefix + "invalid type: floating point `inf`, expected u8"},
        {R"({"data":["a"]})", kDataPrefix + "invalid type: string \"a\", expected u8"},
        {R"({"data":["q\"\n\u0001é"]})",
         kDataPrefix + "invalid type: string \"q\\\"\\n\\u{1}é\", expected u8"},
        {R"({"data":[[1]]})", kDataPrefix + "invalid type: sequence, expected u8"},
        {R"({"data":[{}]})", kDataPrefix + "invalid type: map, expected u8"},
        {R"({"data":[true]})", kDataPrefix + "invalid type: boolean `true`, expected u8"},
        {R"({"data":[null]})", kDataPrefix + "invalid type: null, expected u8"},
        {R"({"data":[1,2,256,-1]})", kDataPrefix + "invalid value: integer `256`, expected u8"},
        {R"({"data":{"0":1}})", kDataPrefix + "invalid type: map, expected a sequence"},
        {R"({"data":"abc"})", kDataPrefix + "invalid type: string \"abc\", expected a sequence"},
        {R"({"data":null})", kDataPrefix + "invalid type: null, expected a sequence"},
        {R"({"data":12})", kDataPrefix + "invalid type: integer `12`, expected a sequence"},
        {R"({"filename":"x"})", kDataPrefix + "command upload_file missing required key data"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bytes_or_error(c.json), c.expected) << c.json;
    }
}

// Malformed or hostile texts are refused with one line, whichever key is bound first.
TEST(BindBytes, RefusesMalformedJson) {
    // Besides broken syntax the list holds a raw line break inside a string and invalid UTF-8: a
    // stray byte, an encoded surrogate and an overlong form. The very deep arrays must give an
    // ordinary error and not exhaust the stack. The last case needs its explicit length of 13,
    // since the text contains a zero byte at which a C string would end.
    const std::vector<std::string> cases = {
        "",
        "{",
        R"({"data":[1,2)",
        R"({"data":[1,2,)",
        R"({"data":[1,,2]})",
        R"({"data":[,1]})",
        R"({"data":[1,]})",
        R"({"data":[01]})",
        R"({"data":[00]})",
        R"({"data":[-01]})",
        R"({"data":[1.]})",
        R"({"data":[.5]})",
        R"({"data":[1e]})",
        R"({"data":[+1]})",
        R"({"data":[0x10]})",
        R"({"data":[NaN]})",
        R"({"data":[1 2]})",
        R"({"data":[1]} x)",
        R"({"data":[1]}})",
        R"({data:[1]})",
        R"({"data" [1]})",
        R"({"data":[1],})",
        R"({"data":[tru]})",
        "{\"data\":[1],\"s\":\"a\nb\"}",
        "{\"data\":[1],\"s\":\"\xff\"}",
        "{\"data\":[1],\"s\":\"\xed\xa0\x80\"}",
        "{\"data\":[1],\"s\":\"\xc0\xaf\"}",
        R"({"data":[1],"s":"\x"})",
        R"({"data":[1],"s":"\u12"})",
        std::string(1'000'000, '['),
        "{\"data\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
        std::string("{\"data\":[1\0]}", 13),
    };
    for (const auto& json : cases) {
        const std::string result = bytes_or_error(json);
        // Searching backwards from position 0 can match only at the start, so this checks how the
        // message begins; the rest differs from case to case.
        EXPECT_EQ(result.rfind(kDataPrefix + "malformed JSON: ", 0), 0u)
            << json.substr(0, 60) << " -> " << result;
        EXPECT_EQ(result.find('\n'), std::string::npos);
    }
    EXPECT_EQ(bytes_or_error(R"({"data":[1,2)"),
              kDataPrefix + "malformed JSON: unexpected end of input");
    // Positions count from 0: the array opens at byte 8, and the second comma, where a value
    // should be, is byte 11.
    EXPECT_EQ(bytes_or_error(R"({"data":[1,,2]})"),
              kDataPrefix + "malformed JSON: expected a value at byte 11");
    // The text as a whole is checked, so a fault after the bound member counts too.
    EXPECT_EQ(text_or_error(R"({"serverUrl":"a","data":[01]})").rfind(kTextPrefix + "malformed", 0),
              0u);
}

TEST(BindBytes, NestingLimitIs128Levels) {
    auto nested = [](size_t levels) {
        // One level fewer than asked for, because the object around the array supplies it:
        // nested(128) has 127 brackets.
        return std::string(levels - 1, '[') + std::string(levels - 1, ']');
    };
    // The argument object itself is the first level.
    EXPECT_EQ(bytes_or_error("{\"x\":" + nested(128) + ",\"data\":[7]}"), "ok:7,");
    // The first bracket is at byte 5, so the 128th, which opens level 129, is at byte 132.
    EXPECT_EQ(bytes_or_error("{\"x\":" + nested(129) + ",\"data\":[7]}"),
              kDataPrefix + "malformed JSON: nesting deeper than 128 levels at byte 132");
}

// Builds the array text in the given style and the expected result from nlohmann's reading.
std::string array_text(const std::vector<int>& values, std::mt19937& rng, bool spaced) {
    std::string text = "{\"filename\":\"f\",\"data\":[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            // The spaced style puts blanks on both sides of some commas, and further down before
            // some values, so separators vary in width within one array.
            text += spaced && rng() % 3 == 0 ? " ,\n" : ",";
        }
        if (spaced && rng() % 5 == 0) {
            text += ' ';
        }
        text += std::to_string(values[i]);
    }
    text += "],\"serverUrl\":\"u\"}";
    return text;
}

// The fast path reads sixteen bytes at a time; every array length, byte position and
// format must give what a general JSON reader gives.
TEST(BindBytes, AgreesWithAGeneralReader) {
    // The fixed seed gives the same arrays on each run, so a failure can be repeated.
    std::mt19937 rng(42);
    std::vector<size_t> lengths;
    // Short arrays of each length up to 80 end at many different offsets within a sixteen-byte
    // block; the long one added below runs through many blocks.
    for (size_t n = 0; n <= 80; ++n) {
        lengths.push_back(n);
    }
    lengths.push_back(100'000);
    for (size_t n : lengths) {
        for (bool spaced : {false, true}) {
            std::vector<int> values(n);
            for (auto& v : values) {
                // A mix of one, two and three digit values, with zeros.
                const unsigned pick = rng() % 4;
                // One draw in four is below 10, one in four below 100, and the rest cover the full
                // byte range.
                v = static_cast<int>(pick == 0   ? rng() % 10
                                     : pick == 1 ? rng() % 100
                                                 : rng() % 256);
            }
            const std::string json = array_text(values, rng, spaced);
            const auto reference = nlohmann::json::parse(json)["data"].get<std::vector<uint8_t>>();
            auto bound = bind_bytes(json_args(json), "upload_file", "data");
            // A failed bind has no value, so the test must stop here before the comparison reads
            // it.
            ASSERT_TRUE(bound) << bound.error();
            ASSERT_EQ(*bound, reference) << "n=" << n << " spaced=" << spaced;
        }
    }
}

// A bad element at every position of a long compact array is found and named.
TEST(BindBytes, FindsTheFirstBadElementAtEveryPosition) {
    struct Bad {
        std::string token;
        std::string expected;  // empty: malformed
    };
    // The tokens include numbers of three and four digits that look like bytes but are too large,
    // and two with a forbidden leading zero. The empty token leaves nothing between two commas, or
    // between the bracket and the first comma at position 0.
    const std::vector<Bad> bads = {
        {"256", kDataPrefix + "invalid value: integer `256`, expected u8"},
        {"999", kDataPrefix + "invalid value: integer `999`, expected u8"},
        {"2550", kDataPrefix + "invalid value: integer `2550`, expected u8"},
        {"-1", kDataPrefix + "invalid value: integer `-1`, expected u8"},
        {"1.5", kDataPrefix + "invalid type: floating point `1.5`, expected u8"},
        {"3e0", kDataPrefix + "invalid type: floating point `3.0`, expected u8"},
        {"\"7\"", kDataPrefix + "invalid type: string \"7\", expected u8"},
        {"[]", kDataPrefix + "invalid type: sequence, expected u8"},
        {"012", ""},
        {"00", ""},
        {"", ""},
    };
    for (const auto& bad : bads) {
        // Of the 60 elements only the first 40 take a turn as the bad one, so at least 20 good
        // ones follow it and the array never ends right there.
        for (size_t position = 0; position < 40; ++position) {
            std::string json = "{\"data\":[";
            for (size_t i = 0; i < 60; ++i) {
                if (i > 0) {
                    json += ',';
                }
                // The good values run 0, 37, 74, 111, 148, 185, 222, 3 and so on, mixing one, two
                // and three digits so that the bad token lands at varied offsets.
                json += i == position ? bad.token : std::to_string((i * 37) % 256);
            }
            json += "]}";
            const std::string result = bytes_or_error(json);
            if (bad.expected.empty()) {
                // The byte position in the message moves with the element, so only the beginning
                // is compared.
                EXPECT_EQ(result.rfind(kDataPrefix + "malformed JSON: ", 0), 0u)
                    << bad.token << " at " << position << ": " << result;
            } else {
                EXPECT_EQ(result, bad.expected) << bad.token << " at " << position;
            }
        }
    }
}

TEST(BindBytes, AppendsInPlaceAndLeavesBufferOnFailure) {
    const CallArgs good_args = json_args(R"({"data":[1,2,3]})");
    ArgumentObject good(good_args);
    std::vector<uint8_t> out = {9, 9};
    // The last argument asks for spare room beyond the bound bytes: with 5 bytes in the buffer the
    // capacity must reach at least 105.
    ASSERT_TRUE(bind_bytes_into(good, "upload_file", "data", out, 100));
    EXPECT_EQ(out, (std::vector<uint8_t>{9, 9, 1, 2, 3}));
    EXPECT_GE(out.capacity(), out.size() + 100);

    const CallArgs bad_args = json_args(R"({"data":[1,2,300]})");
    ArgumentObject bad(bad_args);
    // The fault comes after two good values, and neither of them may remain in the buffer.
    EXPECT_FALSE(bind_bytes_into(bad, "upload_file", "data", out));
    EXPECT_EQ(out, (std::vector<uint8_t>{9, 9, 1, 2, 3}));
}

// Messages quote only the start of a long value, so that none grows with the input.
TEST(BindBytes, QuotesOnlyTheStartOfALongString) {
    // 64 characters of two bytes each, 128 bytes in all, which shows that the limit counts
    // characters and not bytes.
    const std::string e64 = [] {
        std::string text;
        for (int i = 0; i < 64; ++i) {
            text += "\u00e9";
        }
        return text;
    }();
    struct Case {
        std::string value;  // JSON string body
        std::string quoted;
    };
    // Exactly 64 characters are quoted whole; from the 65th on an ellipsis replaces the rest. The
    // limit applies to the decoded string: 1000 escapes of six characters each still yield 64
    // letters. A line break counts as one character although the message shows it as two, so 63
    // letters and the break fill the quote.
    const std::vector<Case> cases = {
        {std::string(64, 'a'), std::string(64, 'a')},
        {std::string(65, 'a'), std::string(64, 'a') + "\u2026"},
        {std::string(1 << 20, 'a'), std::string(64, 'a') + "\u2026"},
        {e64 + "x", e64 + "\u2026"},
        {[] {
             std::string text;
             for (int i = 0; i < 1000; ++i) {
                 text += "\\u00e9";
             }
             return text;
         }(),
         e64 + "\u2026"},
        {std::string(63, 'a') + "\\n" + std::string(10, 'b'), std::string(63, 'a') + "\\n\u2026"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bytes_or_error("{\"data\":\"" + c.value + "\"}"),
                  kDataPrefix + "invalid type: string \"" + c.quoted + "\", expected a sequence")
            << c.value.substr(0, 80);
    }
}

// A fault in the text after `data` is reported at the position it has when the array is
// in the text, whichever way the array came.
TEST(BindBytes, BytesApartReportPositionsOfTheWholeText) {
    // With the object around it this goes to level 131, past the limit of 128, and the fault lies
    // behind the data member.
    const std::string deep = std::string(130, '[') + std::string(130, ']');
    // These arrays take 2, 3 and 19 bytes as text against 1 for the 0 that replaces them, so a
    // position not corrected for that would be 1, 2 or 18 too low. They have no spaces, as the
    // bytes alone can't tell how the array was spaced.
    for (const std::string array : {"[]", "[0]", "[1,22,255,100,9,10]"}) {
        const std::string json =
            "{\"serverUrl\":\"u\",\"data\":" + array + ",\"deep\":" + deep + "}";
        const std::string result = text_or_error(json);
        // For the longest array the nested part starts at byte 51 and its 128th bracket is at byte
        // 178; in the text with the 0 the same bracket is at byte 160.
        EXPECT_EQ(result.rfind(kTextPrefix + "malformed JSON: nesting deeper than 128 levels at byte ",
                               0),
                  0u)
            << result;
        const auto values = nlohmann::json::parse(array).get<std::vector<uint8_t>>();
        // Built by hand and not with bytes_form, which depends on finding the data member in this
        // malformed text.
        std::string text = "{\"serverUrl\":\"u\",\"data\":0,\"deep\":" + deep + "}";
        const size_t length = text.size();
        const CallArgs apart{CallArgs::Kind::JsonWithBytes,
                             Payload(text + std::string(values.begin(), values.end())), length};
        auto bound = bind_text(apart, "upload_file", "serverUrl");
        ASSERT_FALSE(bound);
        // The error gets the prefix that text_or_error has put before the other result.
        EXPECT_EQ("err:" + bound.error(), result);
    }
}

TEST(BindBytes, BytesApartAreTakenAsTheyAre) {
    std::string bytes;
    // All 256 byte values take part, including zero, quotes and brackets, so reading any of the
    // bytes as JSON would show up.
    for (int i = 0; i < 256; ++i) {
        bytes.push_back(static_cast<char>(i));
    }
    const std::string text = "{\"data\":0,\"filename\":\"f\"}";
    const CallArgs args{CallArgs::Kind::JsonWithBytes, Payload(text + bytes), text.size()};
    const ArgumentObject object(args);
    std::vector<uint8_t> storage;
    auto view = bind_bytes_view(object, "upload_file", "data", storage);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(*view, bytes);
    // The empty storage shows that the view was not built from a copy placed there.
    EXPECT_TRUE(storage.empty());
    // Binding the member as text reports a sequence, which is what the page passed, and not the
    // integer 0 that is in the text.
    EXPECT_EQ(bind_text(object, "upload_file", "data").error(),
              "invalid args `data` for command `upload_file`: invalid type: sequence, expected a "
              "string");
    // A text without its stand-in is no argument the bridge sends.
    const std::string bad = "{\"data\":[1]}";
    // The length marks where the text ends, and the "x" is the single byte behind it.
    const CallArgs broken{CallArgs::Kind::JsonWithBytes, Payload(bad + "x"), bad.size()};
    EXPECT_EQ(bind_bytes(broken, "upload_file", "data").error(),
              "invalid args `data` for command `upload_file`: malformed bridge message");
}

}  // namespace
}  // namespace tarvish
