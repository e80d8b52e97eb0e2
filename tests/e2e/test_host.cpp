// A test program built from the application's own libraries: the real shell, command
// registry, access rule and commands, driven by one JSON command per line on standard
// input. Each reply is one JSON line on standard output, carrying the request's "id"
// when it had one; window closings are reported as {"event":"destroyed","label":L}.
// With --main it also opens the configured main window on the Launcher page.

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/fatal.h"
#include "lib/app.h"
#include "lib/pattern_records.h"
#include "net/http.h"
#include "shell/shell.h"
#include "shell/testing.h"

namespace {

using nlohmann::json;
using namespace tarvish;

std::mutex g_out_mutex;

// A 1 ms heartbeat on the main loop; its largest gap is the longest stall.
gint64 g_last_beat = 0;
gint64 g_longest_gap = 0;

gboolean heartbeat(gpointer) {
    const gint64 now = g_get_monotonic_time();
    g_longest_gap = std::max(g_longest_gap, now - g_last_beat);
    g_last_beat = now;
    return G_SOURCE_CONTINUE;
}

void write_line(const json& message) {
    std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::lock_guard lock(g_out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

json reply_to(const json& request) {
    json reply = json::object();
    if (request.contains("id")) {
        reply["id"] = request["id"];
    }
    return reply;
}

void answer(const json& request, const Result<void>& status) {
    json reply = reply_to(request);
    if (status) {
        reply["ok"] = true;
    } else {
        reply["error"] = status.error();
    }
    write_line(reply);
}

std::string text_at(const json& request, const char* key, std::string fallback = "") {
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : fallback;
}

void open_window(const json& request) {
    shell::WindowOptions options;
    options.label = text_at(request, "label");
    options.url = text_at(request, "url", "index.html");
    options.title = text_at(request, "title", options.label);
    options.width = request.value("width", 800);
    options.height = request.value("height", 600);
    options.builtin_page = request.value("builtin", false);
    options.allow_popups = request.value("popups", false);
    if (request.contains("init_script") && request["init_script"].is_string()) {
        options.init_script = request["init_script"].get<std::string>();
    }
    std::optional<app::PatternRecord> record;
    if (request.contains("patterns")) {
        record = app::PatternRecord{request["patterns"].get<std::vector<std::string>>(),
                                    text_at(request, "server_url")};
    }
    std::string label = options.label;
    auto created = shell::create_window(std::move(options), [&] {
        if (record) {
            app::record_patterns(label, std::move(*record));
        }
    });
    answer(request, created);
}

void handle(const json& request) {
    std::string op = text_at(request, "op");
    std::string label = text_at(request, "label");
    if (op == "open") {
        open_window(request);
    } else if (op == "eval") {
        shell::evaluate_script(label, text_at(request, "js"),
                               [request](Result<std::string> result) {
                                   json reply = reply_to(request);
                                   if (result) {
                                       reply["ok"] = true;
                                       reply["value"] = json::parse(*result, nullptr, false);
                                   } else {
                                       reply["error"] = result.error();
                                   }
                                   write_line(reply);
                               });
    } else if (op == "wait_loaded") {
        shell::wait_loaded(label, [request](Result<void> status) { answer(request, status); });
    } else if (op == "info") {
        shell::query_window(label, [request](Result<shell::WindowInfo> info) {
            json reply = reply_to(request);
            if (!info) {
                reply["error"] = info.error();
            } else {
                reply["ok"] = true;
                reply["title"] = info->title;
                reply["x11_id"] = info->x11_id;
                reply["width"] = info->width;
                reply["height"] = info->height;
                reply["uri"] = info->uri;
                reply["zoom"] = info->zoom;
                reply["loading"] = info->loading;
            }
            write_line(reply);
        });
    } else if (op == "popups") {
        shell::query_popups(label, [request](Result<std::vector<shell::PopupState>> popups) {
            json reply = reply_to(request);
            if (!popups) {
                reply["error"] = popups.error();
            } else {
                reply["ok"] = true;
                reply["value"] = json::array();
                for (const auto& popup : *popups) {
                    reply["value"].push_back({{"label", popup.label},
                                              {"title", popup.title},
                                              {"uri", popup.uri},
                                              {"shown", popup.shown}});
                }
            }
            write_line(reply);
        });
    } else if (op == "exists") {
        json reply = reply_to(request);
        reply["ok"] = true;
        reply["value"] = shell::window_exists(label);
        write_line(reply);
    } else if (op == "close") {
        shell::request_close(label);
        answer(request, {});
    } else if (op == "stall") {
        // The longest main-loop stall since the previous "stall" request, in ms.
        json reply = reply_to(request);
        reply["ok"] = true;
        reply["value"] = static_cast<double>(g_longest_gap) / 1000.0;
        g_longest_gap = 0;
        g_last_beat = g_get_monotonic_time();
        write_line(reply);
    } else if (op == "quit") {
        answer(request, {});
        shell::quit();
    } else {
        answer(request, fail("unknown op `" + op + "`"));
    }
}

void read_commands() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) {
            continue;
        }
        json request = json::parse(line, nullptr, false);
        if (request.is_discarded() || !request.is_object()) {
            write_line(json{{"error", "not a JSON object: " + line}});
            continue;
        }
        shell::dispatch([request] { handle(request); });
    }
    shell::quit();
}

}  // namespace

int main(int argc, char** argv) {
    net::global_init();
    auto options = app::load_app_context();
    if (!options) {
        fatal_exit(options.error());
    }
    bool with_main = argc > 1 && std::strcmp(argv[1], "--main") == 0;
    if (!with_main) {
        options->startup_windows.clear();
    }
    options->keep_running_without_windows = true;
    options->on_window_destroyed = [](const std::string& label) {
        app::drop_patterns(label);
        write_line(json{{"event", "destroyed"}, {"label", label}});
    };
    g_last_beat = g_get_monotonic_time();
    g_timeout_add(1, heartbeat, nullptr);
    std::thread(read_commands).detach();
    auto status = shell::run(std::move(*options));
    if (!status) {
        fatal_exit("Failed to run the application: " + status.error());
    }
    std::fflush(stdout);
    std::_Exit(0);
}
