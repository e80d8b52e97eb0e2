// What the application does with a publisher's keys in a signed manifest, against a
// server on 127.0.0.1 that serves such pairs: runs them, refuses them, or marks them stale.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/digest.h"
#include "net/http.h"
#include "providers/providers.h"
#include "support/helpers.h"
#include "support/raw_http_server.h"

namespace {

using tarvish::sha256_hex;
using tarvish::test::capture_stderr;
using tarvish::test::http_response;
using tarvish::test::RawHttpServer;
using tarvish::test::RecordedRequest;
using tarvish::test::sign_with_pem;
namespace providers = tarvish::providers;

std::string sign(std::string_view body) {
    const auto signature =
        sign_with_pem(std::string(TARVISH_FIXTURES_DIR) + "/keys/test-asset-key.pem",
                      std::vector<uint8_t>(body.begin(), body.end()));
    return tarvish::base64_encode(signature.data(), signature.size());
}

const std::string kV1Script = "__diag.logStep('v1');\n";
const std::string kV2Script = "__diag.logStep('v2');\n";

// A signed Wise manifest with `extra` JSON members appended.
std::string manifest_with(const std::string& extra) {
    return R"({"id":"wise","name":"Wise","url":"https://wise.example/login",)"
           R"("match_patterns":["https://wise.example/*"])" +
           (extra.empty() ? "" : "," + extra) + "}";
}

// What open_provider decides for the pair that `server_url` serves: the bar's words, or
// the error the person reads on the Launcher.
std::string outcome(const std::string& server_url, uint64_t minimum, const std::string& today) {
    providers::Publication publication;
    std::string result;
    capture_stderr([&] {
        auto manifest = providers::fetch_manifest(server_url, "wise", &publication);
        if (!manifest) {
            result = "error: " + manifest.error();
            return;
        }
        std::string fallback;
        auto script = providers::fetch_download_script(server_url, "wise", &fallback);
        if (!script) {
            result = "error: " + script.error();
            return;
        }
        auto words = providers::check_publication(publication, *manifest, *script, fallback.empty(),
                                                  minimum, today);
        result = words ? "bar: " + *words : "error: " + words.error();
    });
    return result;
}

class AssetPublication : public ::testing::Test {
protected:
    static void SetUpTestSuite() { tarvish::net::global_init(); }
};

TEST_F(AssetPublication, WhatTheApplicationRunsRefusesOrMarksStale) {
    const std::string v1 = sha256_hex(kV1Script);
    const std::string v2 = sha256_hex(kV2Script);
    const struct {
        std::string label;
        std::string manifest;       // signed and served as is
        const std::string* script;  // nullptr: answered 404
        uint64_t minimum;
        std::string expected;
    } cases[] = {
        {"no bundle keys, floor 0: as before, named as the server's", manifest_with(""), &kV1Script,
         0, "bar: Running your server's signed Wise script."},
        {"version 2 with its own script",
         manifest_with(R"("version":2,"expires":"2030-01-01","script_sha256":")" + v2 + "\""),
         &kV2Script, 0, "bar: Running your server's signed Wise script, version 2."},
        {"a v2 manifest with a v1 script",
         manifest_with(R"("version":2,"script_sha256":")" + v2 + "\""), &kV1Script, 0,
         "error: The Wise script on your server is not the one its manifest names: version 2 "
         "expects script " +
             v2.substr(0, 12) + ", the server sent script " + v1.substr(0, 12) +
             " of another version; refusing to run it"},
        {"a version below the floor", manifest_with(R"("version":1,"script_sha256":")" + v1 + "\""),
         &kV1Script, 3,
         "error: The Wise script on your server is version 1, older than this application "
         "accepts (version 3 or later); refusing to run it"},
        {"no version with a floor", manifest_with(""), &kV1Script, 3,
         "error: The Wise script on your server has no version, older than this application "
         "accepts (version 3 or later); refusing to run it"},
        {"the floor itself is accepted",
         manifest_with(R"("version":3,"script_sha256":")" + v1 + "\""), &kV1Script, 3,
         "bar: Running your server's signed Wise script, version 3."},
        {"expired: runs, and the bar says so",
         manifest_with(R"("version":2,"expires":"2026-06-30","script_sha256":")" + v2 + "\""),
         &kV2Script, 0,
         "bar: Running your server's signed Wise script, version 2, which is out of date: it "
         "expired on 2026-06-30, and updates may have stopped on your server."},
        {"expiring today is not yet expired",
         manifest_with(R"("version":2,"expires":"2026-07-01","script_sha256":")" + v2 + "\""),
         &kV2Script, 0, "bar: Running your server's signed Wise script, version 2."},
        {"script answered 404: the built-in script runs, whatever the manifest names",
         manifest_with(R"("version":1,"script_sha256":")" + v2 + "\""), nullptr, 3, "bar: "},
        {"a version that is not a whole number", manifest_with(R"("version":"2")"), &kV1Script, 0,
         "error: Invalid manifest: `version` must be a whole number"},
        {"an expiry that is not a date", manifest_with(R"("expires":"soon")"), &kV1Script, 0,
         "error: Invalid manifest: `expires` must be a date written YYYY-MM-DD"},
        {"a hash that is not hexadecimal", manifest_with(R"("script_sha256":"x")"), &kV1Script, 0,
         "error: Invalid manifest: `script_sha256` must be 64 lower-case hexadecimal digits"},
    };
    for (const auto& c : cases) {
        RawHttpServer server([&](const RecordedRequest& request) {
            if (request.target.ends_with("/manifest.json")) {
                return http_response(200, "OK", c.manifest,
                                     "x-signature: " + sign(c.manifest) + "\r\n");
            }
            if (c.script == nullptr) {
                return http_response(404, "Not Found", "");
            }
            return http_response(200, "OK", *c.script, "x-signature: " + sign(*c.script) + "\r\n");
        });
        EXPECT_EQ(outcome(server.base_url(), c.minimum, "2026-07-01"), c.expected) << c.label;
    }
}

TEST_F(AssetPublication, TheBuiltInManifestIsNeverHeldToTheFloor) {
    // Nothing listens: both halves fall back to the built-in catalogue.
    const std::string dead = "http://127.0.0.1:" + std::to_string(tarvish::test::unused_port());
    EXPECT_EQ(outcome(dead, 5, "2026-07-01"), "bar: ");
}

// A bundle installed between the manifest's request and the script's: the first pair
// does not match, and one more fetch of both gets the new pair whole.
TEST_F(AssetPublication, AnInstallBetweenTheTwoRequestsIsFetchedAgain) {
    const std::string v1_manifest =
        manifest_with(R"("version":1,"script_sha256":")" + sha256_hex(kV1Script) + "\"");
    const std::string v2_manifest =
        manifest_with(R"("version":2,"script_sha256":")" + sha256_hex(kV2Script) + "\"");
    for (const bool installs_again : {false, true}) {
        std::atomic<int> served = 0;
        RawHttpServer server([&](const RecordedRequest& request) {
            const int number = ++served;
            const bool manifest = request.target.ends_with("/manifest.json");
            // The first manifest is v1's; everything after it, v2's (or, when the server
            // installs at every request, the mismatch stays).
            const std::string& body =
                manifest
                    ? (number == 1 || (installs_again && number == 3) ? v1_manifest : v2_manifest)
                    : kV2Script;
            return http_response(200, "OK", body, "x-signature: " + sign(body) + "\r\n");
        });
        tarvish::Result<providers::ProviderAssets> assets;
        capture_stderr(
            [&] { assets = providers::fetch_provider_assets(server.base_url(), "wise"); });
        EXPECT_EQ(served, 4);
        if (installs_again) {
            ASSERT_FALSE(assets);
            EXPECT_EQ(assets.error(),
                      "The Wise script on your server is not the one its manifest names: version 1 "
                      "expects script " +
                          sha256_hex(kV1Script).substr(0, 12) + ", the server sent script " +
                          sha256_hex(kV2Script).substr(0, 12) +
                          " of another version; refusing to run it");
        } else {
            ASSERT_TRUE(assets) << assets.error();
            EXPECT_EQ(assets->script, kV2Script);
            EXPECT_EQ(assets->bar_words, "Running your server's signed Wise script, version 2. ");
        }
    }
}

TEST_F(AssetPublication, TheBarNamesTheBuiltInScriptWhenItRuns) {
    RawHttpServer server(
        [](const RecordedRequest&) { return http_response(404, "Not Found", ""); });
    tarvish::Result<providers::ProviderAssets> assets;
    capture_stderr([&] { assets = providers::fetch_provider_assets(server.base_url(), "wise"); });
    ASSERT_TRUE(assets) << assets.error();
    EXPECT_EQ(assets->bar_words, "Your server has no Wise script; using the built-in one. ");
}

}  // namespace
