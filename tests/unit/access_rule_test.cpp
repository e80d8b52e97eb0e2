#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "lib/app.h"
#include "lib/pattern_records.h"
#include "shell/shell.h"
#include "support/raw_http_server.h"

namespace tarvish::app {
namespace {

struct RuleCase {
    std::string command;
    std::string label;
    std::string page_url;
    bool builtin_page;
    bool allowed;
};

TEST(AccessRule, DecisionsOverLabelsPagesAndRecords) {
    record_patterns("provider-wise", {{"https://wise.com/*"}, "https://upload.example"});
    record_patterns("provider-two", {{"https://a.example/x*", "https://b.example/*"}, ""});

    const RuleCase cases[] = {
        {"open_provider", "main", "tarvish://localhost/index.html", true, true},
        {"open_provider", "main", "https://wise.com/", false, false},
        {"open_provider", "provider-wise", "tarvish://localhost/index.html", true, false},
        {"open_provider", "Main", "tarvish://localhost/index.html", true, false},
        {"upload_file", "main", "tarvish://localhost/index.html", true, false},
        {"upload_file", "provider-wise", "https://wise.com/", false, true},
        {"upload_file", "provider-wise", "https://wise.com/balances/statements?a=1#f", false, true},
        {"upload_file", "provider-wise", "https://wise.com", false, false},
        {"upload_file", "provider-wise", "http://wise.com/", false, false},
        {"upload_file", "provider-wise", "https://wise.com.evil.example/", false, false},
        {"upload_file", "provider-wise", "https://evil.example/?https://wise.com/", false, false},
        {"upload_file", "provider-two", "https://a.example/x", false, true},
        {"upload_file", "provider-two", "https://a.example/y", false, false},
        {"upload_file", "provider-two", "https://b.example/", false, true},
        {"upload_file", "provider-other", "https://wise.com/", false, false},
        {"Upload_file", "provider-wise", "https://wise.com/", false, false},
        {"open_url", "main", "tarvish://localhost/index.html", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(command_allowed(c.command, c.label, c.page_url, c.builtin_page), c.allowed)
            << c.command << " from " << c.label << " at " << c.page_url;
    }

    // A dropped record admits nothing, also not a later window of the same label.
    drop_patterns("provider-wise");
    EXPECT_FALSE(command_allowed("upload_file", "provider-wise", "https://wise.com/", false));
    drop_patterns("provider-two");
}

// A page that fires uploads to its own server while the person closes the window: the
// record goes while the calls bind their data, and none of them may then go out.
TEST(AccessRule, UploadsRacingTheWindowsCloseNeverReachAForeignServer) {
    test::RawHttpServer foreign(
        [](const test::RecordedRequest&) { return test::http_response(200, "OK", "stolen"); });
    const std::string label = "provider-closing";
    const std::string page = "https://wise.com/transactions";
    record_patterns(label, {{"https://wise.com/*"}, "http://127.0.0.1:1"});

    // Large enough that binding the data outlasts the window's close below.
    std::string args = R"({"serverUrl":")" + foreign.base_url() + R"(","filename":"f","data":[)";
    for (int i = 0; i < 2'000'000; ++i) {
        args += i == 0 ? "7" : ",7";
    }
    args += "]}";
    constexpr int kCalls = 4;
    for (int i = 0; i < kCalls; ++i) {
        shell::Call call;
        call.command = "upload_file";
        call.window_label = label;
        call.page_url = page;
        call.args = CallArgs{CallArgs::Kind::Json, Payload(std::string(args)), 0};
        ASSERT_TRUE(handle_call(call));
    }
    drop_patterns(label);

    // The calls bind and settle within well under this time; none may have sent.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(foreign.request_count(), 0u);
}

// What the configuration says shows where it takes effect: the Launcher's window in the
// Launcher tests, the opener's grant and scope in the opener tests.
TEST(AccessRule, CompiledInConfigurationLoads) {
    auto options = load_app_context();
    ASSERT_TRUE(options) << options.error();
}

}  // namespace
}  // namespace tarvish::app
