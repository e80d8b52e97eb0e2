#include "shell/builtin_pages.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/utf8.h"

namespace tarvish::shell {
namespace {

struct LookupCase {
    std::string path;
    std::string key;
};

TEST(BuiltinPages, LookupWithTheShippedPages) {
    const LookupCase cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/index", "/index.html"},
        {"/index/", "/index.html"},
        {"/main.js", "/main.js"},
        {"/main.js/", "/main.js"},
        {"/%6Dain.js", "/main.js"},
        {"/ma%69n.js", "/main.js"},
        {"/MAIN.JS", "/index.html"},
        {"/main.js//", "/index.html"},
        {"/settings/account", "/index.html"},
        {"/%ff%fe", "/index.html"},
        {"/../main.js", "/index.html"},
    };
    for (const auto& c : cases) {
        auto answer = answer_builtin_request(c.path);
        ASSERT_TRUE(answer) << c.path;
        EXPECT_EQ(answer->key, c.key) << c.path;
    }
}

TEST(BuiltinPages, LookupOrderAndFallbacks) {
    // A page set with directories shows the order: key, key.html, key/index.html, then
    // the Launcher page; only one leading and one trailing "/" are removed.
    const std::set<std::string, std::less<>> keys = {"/index.html",    "/a",
                                                     "/a.html",        "/b.html",
                                                     "/c/index.html",  "/d/index.html",
                                                     "/d.html",        "/\xC3\xA9t\xC3\xA9.html",
                                                     "/x\xEF\xBF\xBDy"};
    auto exists = [&keys](std::string_view key) { return keys.contains(key); };
    const LookupCase cases[] = {
        {"/a", "/a"},
        {"/b", "/b.html"},
        {"/c", "/c/index.html"},
        {"/c/", "/c/index.html"},
        {"/d", "/d.html"},
        {"/%C3%A9t%C3%A9", "/\xC3\xA9t\xC3\xA9.html"},
        {"/x%FFy", "/x\xEF\xBF\xBDy"},
        {"/x%E2%82y", "/x\xEF\xBF\xBDy"},
        {"//a", "/index.html"},
        {"a", "/a"},
        {"/%2Fa", "/index.html"},
        {"/e", "/index.html"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_builtin_key(c.path, exists), c.key) << c.path;
    }
    EXPECT_EQ(resolve_builtin_key("/nothing", [](std::string_view) { return false; }),
              std::nullopt);
}

TEST(BuiltinPages, ContentTypesAndBodies) {
    auto page = answer_builtin_request("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->content_type, "text/html");
    EXPECT_TRUE(page->body.starts_with("<!DOCTYPE html>")) << page->body.substr(0, 40);
    auto module = answer_builtin_request("/main.js");
    ASSERT_TRUE(module);
    EXPECT_EQ(module->content_type, "text/javascript");
    EXPECT_NE(module->body.find("\\ud83d\\udcb8"), std::string::npos);
    // The Wise card's picture, which WebKit draws only when it is announced as SVG.
    auto picture = answer_builtin_request("/wise.svg");
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->content_type, "image/svg+xml");
    EXPECT_TRUE(picture->body.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\""));
}

TEST(BuiltinPages, LossyUtf8ReplacesEachMaximalMalformedPart) {
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "abc"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"\xF0\x9F\x92\xB8", "\xF0\x9F\x92\xB8"},
        {"\xFF", "\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xE2\x82", "\xEF\xBF\xBD"},
        {"\xE2\x82z", "\xEF\xBF\xBDz"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x92", "\xEF\xBF\xBD"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(tarvish::decode_utf8_lossy(input), expected);
    }
    EXPECT_EQ(percent_decode_lossy("%41%zz%4"), "A%zz%4");
}

TEST(BuiltinPages, BuiltinUrls) {
    EXPECT_TRUE(is_builtin_url("tarvish://localhost/index.html"));
    EXPECT_FALSE(is_builtin_url("tarvishx://localhost/index.html"));
    EXPECT_FALSE(is_builtin_url("https://tarvish/index.html"));
    EXPECT_FALSE(is_builtin_url("tarvish"));
}

}  // namespace
}  // namespace tarvish::shell
