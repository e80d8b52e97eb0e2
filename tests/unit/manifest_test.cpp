#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "providers/providers.h"

namespace {

using tarvish::providers::ProviderManifest;

tarvish::Result<ProviderManifest> parse(std::string_view text) {
    return tarvish::providers::parse_manifest(
        std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string error_of(std::string_view text) {
    auto result = parse(text);
    return result ? "ok" : result.error();
}

TEST(Manifest, ObjectAndArrayFormsGiveTheSameRecord) {
    const ProviderManifest expected{"acme",
                                    "Acme \u00e9",
                                    "https://acme.example/login",
                                    {"https://acme.example/*", "https://b.example/*"}};
    for (std::string_view text : {
             R"({"id":"acme","name":"Acme \u00e9","url":"https://acme.example/login",
                 "match_patterns":["https://acme.example/*","https://b.example/*"]})",
             // Order of keys is free; other keys are skipped whatever their value.
             "\n {\"match_patterns\": [\"https://acme.example/*\", \"https://b.example/*\"],\n"
             "  \"extra\": {\"id\": 5, \"deep\": [[{\"name\": null}], {}]},\n"
             "  \"Id\": 1, \"url\": \"https://acme.example/login\", \"more\": [1, 2.5, true],\n"
             "  \"name\": \"Acme \xc3\xa9\", \"id\": \"acme\"} \r\n\t",
             R"(["acme","Acme \u00e9","https://acme.example/login",
                 ["https://acme.example/*","https://b.example/*"]])",
         }) {
        auto manifest = parse(text);
        ASSERT_TRUE(manifest) << manifest.error();
        EXPECT_EQ(manifest->id, expected.id);
        EXPECT_EQ(manifest->name, expected.name);
        EXPECT_EQ(manifest->url, expected.url);
        EXPECT_EQ(manifest->match_patterns, expected.match_patterns);
    }
    auto empty_patterns = parse(R"({"id":"a","name":"b","url":"c","match_patterns":[]})");
    ASSERT_TRUE(empty_patterns);
    EXPECT_TRUE(empty_patterns->match_patterns.empty());
}

TEST(Manifest, ErrorsNameTheCauseAndPosition) {
    const struct {
        std::string_view text;
        std::string_view expected;
    } cases[] = {
        {R"({"id":"a","name":"b","url":"c"})",
         "missing field `match_patterns` at line 1 column 31"},
        {"{\n  \"match_patterns\": [],\n  \"name\": \"b\"\n}",
         "missing field `id` at line 4 column 1"},
        {R"({"id":"a","name":"b","id":"c","url":"d","match_patterns":[]})",
         "duplicate field `id` at line 1 column 25"},
        {"{\"id\":\"a\",\"name\":\"b\",\"url\":\"c\",\"match_patterns\":[],\n\"match_patterns\":[]"
         "}",
         "duplicate field `match_patterns` at line 2 column 16"},
        // A duplicate among skipped keys is still a duplicate only for known keys.
        {R"({"x":1,"x":2,"id":"a","name":"b","url":"c","match_patterns":[]})", "ok"},
        {R"({"id":5,"name":"b","url":"c","match_patterns":[]})",
         "invalid type: integer `5`, expected a string at line 1 column 7"},
        {R"({"id":"a","name":null,"url":"c","match_patterns":[]})",
         "invalid type: null, expected a string at line 1 column 21"},
        {R"({"id":"a","name":"b","url":{},"match_patterns":[]})",
         "invalid type: map, expected a string at line 1 column 28"},
        {R"({"id":"a","name":"b","url":"c","match_patterns":"x"})",
         "invalid type: string \"x\", expected a sequence of strings at line 1 column 51"},
        {R"({"id":"a","name":"b","url":"c","match_patterns":["x",true]})",
         "invalid type: boolean `true`, expected a string at line 1 column 57"},
        {R"({"id":"a","name":"b","url":"c","match_patterns":[["x"]]})",
         "invalid type: sequence, expected a string at line 1 column 50"},
        {R"("wise")",
         "invalid type: string \"wise\", expected a manifest object or a four-element array at "
         "line 1 column 6"},
        {R"(["a","b","c"])", "invalid length 3, expected 4 elements at line 1 column 13"},
        {R"(["a","b","c",[],"e"])", "invalid length 5, expected 4 elements at line 1 column 20"},
        {R"({"id":"a","name":"b","url":"c","match_patterns":[-1.5e3]})",
         "invalid type: floating point `-1.5e3`, expected a string at line 1 column 55"},
        {"7",
         "invalid type: integer `7`, expected a manifest object or a four-element array at "
         "line 1 column 1"},
        {R"(["a","b","c","d"])",
         "invalid type: string \"d\", expected a sequence of strings at line 1 column 16"},
        {"{\"id\":\"a\",\"name\":\"b\",\"url\":\"c\",\"match_patterns\":[]}\n}",
         "trailing characters at line 2 column 1"},
        {"[\"a\",\"b\",\"c\",[]] x", "trailing characters at line 1 column 18"},
        // Only whitespace may surround the value; a byte-order mark is not whitespace.
        {"\xEF\xBB\xBF[\"a\",\"b\",\"c\",[]]", "expected value at line 1 column 1"},
        {"[\"a\",\"b\",\"c\",[]]\xEF\xBB\xBF", "trailing characters at line 1 column 17"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(error_of(c.text),
                  c.expected == "ok" ? "ok" : "Invalid manifest: " + std::string(c.expected));
    }
}

TEST(Manifest, SyntaxErrorsCarryThePositionOfTheOffendingByte) {
    const struct {
        std::string_view text;
        std::string_view position;
    } cases[] = {
        {"", " at line 1 column 1"},
        {"{\"id\":\"a\",\n  \"name\": x}", " at line 2 column 11"},
        {"{\"id\":\"a\"", " at line 1 column 10"},
        {"{\"id\":\"\xff\"}", " at line 1 column 8"},
        {"{\"id\":\"a\",}", " at line 1 column 11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const std::string error = error_of(c.text);
        EXPECT_TRUE(error.starts_with("Invalid manifest: ")) << error;
        EXPECT_TRUE(error.ends_with(c.position)) << error;
        EXPECT_EQ(error.find("json.exception"), std::string::npos) << error;
    }
}

TEST(Catalogue, BuiltInWiseManifestAndScript) {
    auto wise = tarvish::providers::get_builtin_manifest("wise");
    ASSERT_TRUE(wise);
    EXPECT_EQ(wise->id, "wise");
    EXPECT_EQ(wise->name, "Wise");
    EXPECT_EQ(wise->url, "https://wise.com/login");
    EXPECT_EQ(wise->match_patterns, std::vector<std::string>{"https://wise.com/*"});
    using namespace std::string_view_literals;
    for (std::string_view other : {"Wise"sv, "wise "sv, ""sv, "wis"sv, "wise\0"sv}) {
        EXPECT_FALSE(tarvish::providers::get_builtin_manifest(other));
        EXPECT_FALSE(tarvish::providers::get_builtin_script(other));
    }
    auto script = tarvish::providers::get_builtin_script("wise");
    ASSERT_TRUE(script);
    EXPECT_FALSE(script->empty());
}

TEST(Catalogue, AssetBaseUrlReplacesEveryUploadDotAndNothingElse) {
    const struct {
        std::string_view server;
        std::string_view expected;
    } cases[] = {
        {"https://upload.example.com", "https://scraper.example.com"},
        {"https://upload.example.com/", "https://scraper.example.com/"},
        {"http://upload.upload.x/upload.y?q=upload.",
         "http://scraper.scraper.x/scraper.y?q=scraper."},
        {"https://Upload.example.com", "https://Upload.example.com"},
        {"https://uploadexample.com", "https://uploadexample.com"},
        {"upload.upload", "scraper.upload"},
        {" upload. ", " scraper. "},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tarvish::providers::asset_base_url(c.server), c.expected) << c.server;
    }
}

}  // namespace
