// The open_provider command: the Provider's manifest and script, then its window.

#include <chrono>
#include <thread>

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
    auto provider_id = bind_text(args, kCommand, "providerId");
    if (!provider_id) {
        return fail(provider_id.error());
    }
    auto server_url = bind_text(args, kCommand, "serverUrl");
    if (!server_url) {
        return fail(server_url.error());
    }

    auto manifest = providers::fetch_manifest(*server_url, *provider_id);
    if (!manifest) {
        return fail(manifest.error());
    }
    std::string fallback_words;
    auto script = providers::fetch_download_script(*server_url, *provider_id, &fallback_words);
    if (!script) {
        return fail(script.error());
    }

    std::string label = "provider-" + *provider_id;
    if (shell::window_exists(label)) {
        shell::request_close(label);
        wait_until_closed(label);
    }

    // The injected script names the Upload server as typed, not the asset host.
    std::string bootstrap = providers::fill_bootstrap_script(*server_url, *provider_id, *script);

    auto url = parse_url(manifest->url);
    if (!url) {
        return fail(url.error());
    }

    shell::WindowOptions options;
    options.label = label;
    options.title = "tarvish - " + manifest->name;
    options.width = 1024;
    options.height = 768;
    options.url = url->href();
    options.init_script = std::move(bootstrap);
    options.allow_popups = true;
    // Which script runs matters to the person: their server's signed copy or ours.
    options.status_text = (fallback_words.empty() ? "" : fallback_words + ". ") + "Log in to " +
                          manifest->name + ". The export starts once you are signed in.";

    // The record must be in place before the window can load its first page, so it is
    // written once the label is ours and before the creation is posted.
    PatternRecord record{manifest->match_patterns, *server_url};
    auto created = shell::create_window(std::move(options), [&label, &record] {
        record_patterns(label, std::move(record));
    });
    if (!created) {
        return fail("Failed to open window: " + created.error());
    }
    return "Opened " + manifest->name + ". Please log in.";
}

}  // namespace tarvish::app
