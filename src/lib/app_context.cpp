// The application context: the shell's options read from the compiled-in configuration.

#include <nlohmann/json.hpp>

#include "core/embedded.h"
#include "core/try.h"
#include "lib/app.h"
#include "lib/download_capture.h"
#include "lib/export_run.h"
#include "lib/failure_capture.h"
#include "lib/pattern_records.h"

namespace tarvish::app {
namespace {

std::vector<std::string> strings_at(const nlohmann::json& object, const char* key) {
    std::vector<std::string> out;
    for (const auto& item : object.at(key)) {
        out.push_back(item.get<std::string>());
    }
    return out;
}

Result<shell::AppOptions> parse_context(std::string_view text) {
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) {
        return fail("the compiled-in configuration is not valid JSON");
    }
    try {
        shell::AppOptions options;
        for (const auto& entry : json.at("windows")) {
            shell::WindowOptions window;
            window.label = entry.at("label").get<std::string>();
            window.url = entry.at("url").get<std::string>();
            window.title = entry.at("title").get<std::string>();
            window.width = entry.at("width").get<int>();
            window.height = entry.at("height").get<int>();
            window.builtin_page = true;
            options.startup_windows.push_back(std::move(window));
        }
        const auto& grant = json.at("grant");
        options.grant.windows = strings_at(grant, "windows");
        options.grant.operations = strings_at(grant, "operations");
        options.grant.open_url_scope = strings_at(grant.at("open_url_scope"), "allow");
        options.command_handler = handle_call;
        options.on_window_destroyed = [](const std::string& label) { drop_patterns(label); };
        options.on_status_window_closed = [](uint64_t window_id) {
            export_runs().window_closed(window_id);
            forget_captures(window_id);
        };
        options.download_allowed = page_may_hand_over;
        options.on_download = take_download;
        options.on_download_started = download_started;
        return options;
    } catch (const nlohmann::json::exception& error) {
        return fail(std::string("invalid compiled-in configuration: ") + error.what());
    }
}

}  // namespace

Result<shell::AppOptions> load_app_context() {
    const auto* file = embedded::find(embedded::config(), "app.json");
    if (file == nullptr) {
        return fail("the compiled-in configuration is missing");
    }
    const auto text = TARVISH_TRY(embedded::contents(*file));
    return parse_context(text);
}

}  // namespace tarvish::app
