#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <tuple>
#include <vector>

#include "core/base64.h"
#include "core/utf8.h"
#include "net/http.h"
#include "providers/providers.h"
#include "support/helpers.h"
#include "support/raw_http_server.h"

namespace {

using tarvish::test::capture_stderr;
using tarvish::test::Connection;
using tarvish::test::http_response;
using tarvish::test::RawHttpServer;
using tarvish::test::RecordedRequest;
using tarvish::test::sign_with_pem;
using tarvish::test::unused_port;
namespace providers = tarvish::providers;

constexpr const char* kTampered =
    "Signature verification failed \u2014 asset may have been tampered with";

std::string sign(std::string_view body) {
    const auto signature =
        sign_with_pem(std::string(TARVISH_FIXTURES_DIR) + "/keys/test-asset-key.pem",
                      std::vector<uint8_t>(body.begin(), body.end()));
    return tarvish::base64_encode(signature.data(), signature.size());
}

// A port on 127.0.0.1 where nothing listens.
std::string unreachable_url() {
    return "http://127.0.0.1:" + std::to_string(unused_port());
}

std::string builtin_script() {
    return providers::get_builtin_script("wise").value();
}

std::string manifest_outcome(std::string_view server, std::string_view id, std::string* log) {
    tarvish::Result<providers::ProviderManifest> result;
    *log = capture_stderr([&] { result = providers::fetch_manifest(server, id); });
    if (!result) {
        return "error: " + result.error();
    }
    std::string patterns;
    for (const auto& pattern : result->match_patterns) {
        patterns += " " + pattern;
    }
    return result->id + "|" + result->name + "|" + result->url + "|" + patterns;
}

const char* kBuiltinWise = "wise|Wise|https://wise.com/login| https://wise.com/*";
const std::string kGoodManifest =
    R"({"id":"acme","name":"Acme","url":"https://acme.example/login","match_patterns":["https://acme.example/*"]})";

class FetchAssets : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tarvish::net::global_init(); }
};

TEST_F(FetchAssets, ManifestOutcomes) {
    const std::string missing_patterns = R"({"id":"wise","name":"W","url":"u"})";
    const std::string duplicate = R"({"id":"a","name":"b","url":"c","match_patterns":[],"id":"d"})";
    const std::string extra =
        R"({"v":2,"id":"other","name":"N","url":"https://n.example/","match_patterns":[],"x":{"y":[1]}})";
    const struct {
        std::string label;
        std::string answer;  // raw HTTP answer
        std::string id;
        std::string expected;
    } cases[] = {
        {"404 for wise", http_response(404, "Not Found", "nope"), "wise", kBuiltinWise},
        {"404 for another id", http_response(404, "Not Found"), "acme",
         "error: Unknown provider: acme"},
        {"404 for Wise", http_response(404, "Not Found"), "Wise", "error: Unknown provider: Wise"},
        {"499", http_response(499, "Whatever", "x", "x-signature: junk\r\n"), "wise", kBuiltinWise},
        {"500 signed",
         http_response(500, "Oops", kGoodManifest, "x-signature: " + sign(kGoodManifest) + "\r\n"),
         "wise", kBuiltinWise},
        {"200 unsigned", http_response(200, "OK", kGoodManifest), "wise",
         "error: Server did not provide a signature for wise/manifest.json"},
        {"200 byte above 0x7E",
         http_response(200, "OK", kGoodManifest,
                       "x-signature: " + sign(kGoodManifest) + "\x80\r\n"),
         "wise", "error: Server did not provide a signature for wise/manifest.json"},
        // Only the first x-signature header counts, even when a later one would verify.
        {"first header unusable",
         http_response(200, "OK", kGoodManifest,
                       "X-Signature: \xc3\xa9\r\nx-signature: " + sign(kGoodManifest) + "\r\n"),
         "wise", "error: Server did not provide a signature for wise/manifest.json"},
        {"tab is usable", http_response(200, "OK", kGoodManifest, "x-signature: AB\tCD\r\n"),
         "wise", "error: Invalid signature encoding: Invalid symbol 9, offset 2."},
        {"empty header", http_response(200, "OK", kGoodManifest, "x-signature:\r\n"), "wise",
         "error: Invalid signature: signature error"},
        {"bad signature",
         http_response(200, "OK", kGoodManifest + "\n",
                       "x-signature: " + sign(kGoodManifest) + "\r\n"),
         "wise", std::string("error: ") + kTampered},
        {"missing match_patterns",
         http_response(200, "OK", missing_patterns,
                       "x-signature: " + sign(missing_patterns) + "\r\n"),
         "wise", "error: Invalid manifest: missing field `match_patterns` at line 1 column 34"},
        {"duplicate key",
         http_response(200, "OK", duplicate, "x-signature: " + sign(duplicate) + "\r\n"), "wise",
         "error: Invalid manifest: duplicate field `id` at line 1 column 55"},
        {"extra keys and another id",
         http_response(200, "OK", extra, "X-SIGNATURE: " + sign(extra) + "\r\n"), "wise",
         "other|N|https://n.example/|"},
        {"good",
         http_response(200, "OK", kGoodManifest, "x-signature: " + sign(kGoodManifest) + "\r\n"),
         "acme", "acme|Acme|https://acme.example/login| https://acme.example/*"},
        {"204 signed empty body",
         http_response(204, "No Content", "", "x-signature: " + sign("") + "\r\n"), "wise",
         "error: Invalid manifest: syntax error while parsing value - unexpected end of input; "
         "expected '[', '{', or a literal at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RawHttpServer server([&](const RecordedRequest&) { return c.answer; });
        std::string log;
        const std::string outcome = manifest_outcome(server.base_url(), c.id, &log);
        EXPECT_EQ(outcome, c.expected);
        EXPECT_EQ(log, "");
        ASSERT_EQ(server.request_count(), 1u);
        const RecordedRequest request = server.requests()[0];
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, "/providers/" + c.id + "/manifest.json");
    }
}

TEST_F(FetchAssets, ManifestFallsBackSilentlyWhenNoAnswerArrives) {
    for (const std::string& server : {unreachable_url(), std::string(), std::string("not a url")}) {
        std::string log;
        EXPECT_EQ(manifest_outcome(server, "wise", &log), kBuiltinWise) << server;
        EXPECT_EQ(manifest_outcome(server, "acme", &log), "error: Unknown provider: acme");
        EXPECT_EQ(log, "");
    }
}

TEST_F(FetchAssets, BodyReadFailureIsTheClientTextWithoutFallback) {
    // The answer promises more bytes than it sends, then closes.
    RawHttpServer server([](const RecordedRequest&) {
        return std::string("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\nshort");
    });
    const std::string url = server.base_url() + "/providers/wise/manifest.json";
    std::string log;
    EXPECT_EQ(manifest_outcome(server.base_url(), "wise", &log),
              "error: request or response body error for url (" + url + ")");

    tarvish::Result<std::string> script;
    log = capture_stderr(
        [&] { script = providers::fetch_download_script(server.base_url(), "wise"); });
    ASSERT_FALSE(script);
    EXPECT_EQ(script.error(), "request or response body error for url (" + server.base_url() +
                                  "/providers/wise/download.js)");
    EXPECT_EQ(log, "");
}

// An error answer whose body never ends falls back at once: the body is never read.
TEST_F(FetchAssets, ErrorBodiesAreNotRead) {
    constexpr size_t kOffered = 64 * 1024 * 1024;
    std::atomic<size_t> written = 0;
    {
        RawHttpServer server([&](const RecordedRequest&, Connection& connection) {
            connection.write("HTTP/1.1 404 Not Found\r\ncontent-length: 999999999999\r\n\r\n");
            const std::string chunk(64 * 1024, '<');
            while (written < kOffered && connection.write(chunk)) {
                written += chunk.size();
            }
        });
        std::string log;
        EXPECT_EQ(manifest_outcome(server.base_url(), "wise", &log), kBuiltinWise);
        EXPECT_EQ(log, "");

        tarvish::Result<std::string> script;
        log = capture_stderr(
            [&] { script = providers::fetch_download_script(server.base_url(), "wise"); });
        ASSERT_TRUE(script) << script.error();
        EXPECT_EQ(*script, builtin_script());
        EXPECT_EQ(log, "[wise] Server returned 404 Not Found for script, using built-in\n");
        EXPECT_EQ(server.request_count(), 2u);
    }
    EXPECT_LT(written, kOffered);
}

TEST_F(FetchAssets, RequestUrlIsPlainConcatenationOnTheAssetBase) {
    const std::string body = kGoodManifest;
    RawHttpServer server([&](const RecordedRequest&) {
        return http_response(200, "OK", body, "x-signature: " + sign(body) + "\r\n");
    });
    std::string log;
    for (const auto& [suffix, id, target] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"/upload.x", "wise", "/scraper.x/providers/wise/manifest.json"},
             {"/", "wise", "//providers/wise/manifest.json"},
             {"/a/upload.b/upload.", "acme", "/a/scraper.b/scraper./providers/acme/manifest.json"},
         }) {
        const size_t before = server.request_count();
        EXPECT_EQ(manifest_outcome(server.base_url() + suffix, id, &log),
                  "acme|Acme|https://acme.example/login| https://acme.example/*");
        ASSERT_EQ(server.request_count(), before + 1);
        const RecordedRequest request = server.requests().back();
        EXPECT_EQ(request.target, target);
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.body, "");
    }

    const size_t before = server.request_count();
    tarvish::Result<std::string> script;
    log = capture_stderr([&] {
        script = providers::fetch_download_script(server.base_url() + "/upload.x/", "wise");
    });
    ASSERT_EQ(server.request_count(), before + 1);
    EXPECT_EQ(server.requests().back().target, "/scraper.x//providers/wise/download.js");
}

struct ScriptOutcome {
    std::string result;
    std::string log;
};

ScriptOutcome script_outcome(std::string_view server, std::string_view id) {
    tarvish::Result<std::string> result;
    ScriptOutcome outcome;
    outcome.log = capture_stderr([&] { result = providers::fetch_download_script(server, id); });
    outcome.result = result ? *result : "error: " + result.error();
    return outcome;
}

TEST_F(FetchAssets, ScriptFallbacksWriteOneLineEach) {
    const std::string unreachable = unreachable_url();
    tarvish::net::Request probe;
    probe.url = unreachable + "/providers/wise/download.js";
    const auto client_error = tarvish::net::send(probe);
    ASSERT_FALSE(client_error);
    ASSERT_TRUE(client_error.error().starts_with("error sending request for url ("))
        << client_error.error();

    auto outcome = script_outcome(unreachable, "wise");
    EXPECT_EQ(outcome.result, builtin_script());
    EXPECT_EQ(outcome.log, "[wise] Could not reach server (" + client_error.error() +
                               "), using built-in script\n");

    outcome = script_outcome(unreachable, "acme");
    EXPECT_EQ(outcome.result, "error: No built-in script for acme");
    EXPECT_TRUE(
        outcome.log.starts_with("[acme] Could not reach server (error sending request for url ("))
        << outcome.log;

    outcome = script_outcome("", "wise");
    EXPECT_EQ(outcome.result, builtin_script());
    EXPECT_TRUE(outcome.log.starts_with("[wise] Could not reach server (")) << outcome.log;
    EXPECT_TRUE(outcome.log.ends_with("), using built-in script\n")) << outcome.log;

    const struct {
        int status;
        std::string id;
        std::string line;
        std::string result;
    } cases[] = {
        {404, "wise", "[wise] Server returned 404 Not Found for script, using built-in\n",
         builtin_script()},
        {499, "wise",
         "[wise] Server returned 499 <unknown status code> for script, using built-in\n",
         builtin_script()},
        {503, "Wise", "[Wise] Server returned 503 Service Unavailable for script, using built-in\n",
         "error: No built-in script for Wise"},
        {418, "wise", "[wise] Server returned 418 I'm a teapot for script, using built-in\n",
         builtin_script()},
    };
    for (const auto& c : cases) {
        const std::string body = "alert(1)";
        RawHttpServer server([&](const RecordedRequest&) {
            return http_response(c.status, "Anything", body, "x-signature: " + sign(body) + "\r\n");
        });
        outcome = script_outcome(server.base_url(), c.id);
        EXPECT_EQ(outcome.log, c.line);
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(server.requests().at(0).target, "/providers/" + c.id + "/download.js");
    }
}

// The person is told which fallback happened: an unreachable server is not a server
// that answered without the script. A served script leaves the words alone.
TEST_F(FetchAssets, FallbackWordsTellTheCause) {
    const std::string unreachable = unreachable_url();
    RawHttpServer missing([](const RecordedRequest&) { return http_response(404, "Not Found", "no"); });
    RawHttpServer failing([](const RecordedRequest&) {
        return http_response(502, "Bad Gateway", "<html>bad</html>");
    });
    const std::string body = "// served\n";
    RawHttpServer serving([&](const RecordedRequest&) {
        return http_response(200, "OK", body, "x-signature: " + sign(body) + "\r\n");
    });
    const struct {
        std::string server;
        std::string words;
    } cases[] = {
        {unreachable, "Could not reach your server (the connection to " + unreachable.substr(7) +
                          " was refused); using the built-in Wise script"},
        {"", "Could not reach your server; using the built-in Wise script"},
        {missing.base_url(), "Your server has no Wise script; using the built-in one"},
        {failing.base_url(),
         "Your server answered 502 Bad Gateway for the Wise script; using the built-in one"},
        {serving.base_url(), "untouched"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        std::string words = "untouched";
        tarvish::Result<std::string> script;
        (void)capture_stderr(
            [&] { script = providers::fetch_download_script(c.server, "wise", &words); });
        ASSERT_TRUE(script) << script.error();
        EXPECT_EQ(words, c.words);
    }
}

TEST_F(FetchAssets, ScriptFromServerMustBeSigned) {
    // 1200 bytes of UTF-8 with non-ASCII characters in them.
    std::string script = "// \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\n";
    while (script.size() < 1199) {
        script += "x";
    }
    script += "\n";
    ASSERT_EQ(script.size(), 1200u);
    const std::string invalid_utf8 = "let a = '\xff\xfe';\n";
    const std::string decoded = "let a = '\xef\xbf\xbd\xef\xbf\xbd';\n";
    ASSERT_EQ(tarvish::decode_utf8_lossy(invalid_utf8), decoded);
    const std::string refused =
        "error: Server did not provide a signature for wise/download.js \u2014 refusing to execute";

    const struct {
        std::string label;
        std::string answer;
        std::string result;
        std::string log;
    } cases[] = {
        {"signed", http_response(200, "OK", script, "x-signature: " + sign(script) + "\r\n"),
         script,
         "[wise] Loaded signed download script from server (1200 bytes, signature verified)\n"},
        {"unsigned", http_response(200, "OK", script), refused, ""},
        {"byte above 0x7E",
         http_response(200, "OK", script, "x-signature: \x7f" + sign(script) + "\r\n"), refused,
         ""},
        {"bad signature",
         http_response(200, "OK", script + " ", "x-signature: " + sign(script) + "\r\n"),
         std::string("error: ") + kTampered, ""},
        {"not UTF-8, signed over raw bytes",
         http_response(200, "OK", invalid_utf8, "x-signature: " + sign(invalid_utf8) + "\r\n"),
         std::string("error: ") + kTampered, ""},
        {"not UTF-8, signed over the decoded text",
         http_response(200, "OK", invalid_utf8, "x-signature: " + sign(decoded) + "\r\n"), decoded,
         "[wise] Loaded signed download script from server (" + std::to_string(decoded.size()) +
             " bytes, signature verified)\n"},
        {"content-type charset is not honoured",
         http_response(200, "OK", "caf\xe9",
                       "content-type: text/javascript; charset=iso-8859-1\r\nx-signature: " +
                           sign("caf\xef\xbf\xbd") + "\r\n"),
         "caf\xef\xbf\xbd",
         "[wise] Loaded signed download script from server (6 bytes, signature verified)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RawHttpServer server([&](const RecordedRequest&) { return c.answer; });
        const auto outcome = script_outcome(server.base_url(), "wise");
        EXPECT_EQ(outcome.result, c.result);
        EXPECT_EQ(outcome.log, c.log);
    }
}

}  // namespace
