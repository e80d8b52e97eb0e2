// The open_provider command: the Provider's manifest and script, then its window.

#include <chrono>
#include <thread>

#include "core/try.h"
#include "core/url.h"
#include "lib/app.h"
#include "lib/pattern_records.h"
#include "providers/providers.h"

namespace tarvish::app {
namespace {

constexpr std::string_view kCommand = "open_provider";

// A replaced window normally closes within a few main-loop iterations. Waiting a
// little for its label to come free lets a second click open a fresh window instead
// of failing on the label; past the limit, creation reports the taken label.
constexpr auto kCloseWait = std::chrono::seconds(3);
constexpr auto kClosePoll = std::chrono::milliseconds(10);

void wait_until_closed(const std::string& label) {
    auto deadline = std::chrono::steady_clock::now() + kCloseWait;
    while (shell::window_exists(label) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kClosePoll);
    }
}

}  // namespace

Result<std::string> open_provider(const CallArgs& args) {
    const auto provider_id = TARVISH_TRY(bind_text(args, kCommand, "providerId"));
    const auto server_url = TARVISH_TRY(bind_text(args, kCommand, "serverUrl"));

    auto assets = TARVISH_TRY(providers::fetch_provider_assets(server_url, provider_id));
    const auto& manifest = assets.manifest;

    std::string label = "provider-" + provider_id;
    if (shell::window_exists(label)) {
        shell::request_close(label);
        wait_until_closed(label);
    }

    // The injected script names the Upload server as typed, not the asset host.
    std::string bootstrap =
        providers::fill_bootstrap_script(server_url, provider_id, assets.script);

    const auto url = TARVISH_TRY(parse_url(manifest.url));

    shell::WindowOptions options;
    options.label = label;
    options.title = "tarvish - " + manifest.name;
    options.width = 1024;
    options.height = 768;
    options.url = url.href();
    options.init_script = std::move(bootstrap);
    options.allow_popups = true;
    // Which script runs matters to the person: their server's signed copy or ours.
    options.status_text = assets.bar_words + "Log in to " + manifest.name +
                          ". The export starts once you are signed in.";

    // The record must be in place before the window can load its first page, so it is
    // written once the label is ours and before the creation is posted.
    PatternRecord record{manifest.match_patterns, server_url};
    auto created = shell::create_window(
        std::move(options), [&label, &record] { record_patterns(label, std::move(record)); });
    if (!created) {
        return fail("Failed to open window: " + created.error());
    }
    return "Opened " + manifest.name + ". Please log in.";
}

}  // namespace tarvish::app
