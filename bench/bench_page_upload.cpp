// upload_file called from a real page through the bridge and the real registry, to a
// local server: the page's round trip for 10 MB and 36 MB files, and the longest stall
// of the UI main loop meanwhile (a 1 ms heartbeat records its largest gap). Prints
// figures; asserts nothing. Needs a display.

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "lib/app.h"
#include "lib/pattern_records.h"
#include "main_loop_probe.h"
#include "shell/shell.h"
#include "support/raw_http_server.h"

namespace {

using namespace tarvish;

bench::StallMeter g_stall;

// 50 uploads of 1 MB started at once from one page, against one upload of 1 MB as the
// reference measured in the same run: the longest main-loop stall of each.
void concurrent_uploads(const std::string& label, const std::string& server_url) {
    double stall_ms[2] = {0, 0};
    double page_ms[2] = {0, 0};
    const int counts[2] = {1, 50};
    for (int i = 0; i < 2; ++i) {
        auto prepared = bench::evaluate(
            label, "window.benchFiles = Array.from({length: " + std::to_string(counts[i]) +
                       "}, (_, k) => new Array(1 << 20).fill(k & 255)); return 0;");
        if (!prepared) {
            std::printf("concurrent uploads: %s\n", prepared.error().c_str());
            return;
        }
        g_stall.reset();
        auto value =
            bench::evaluate(label,
                            "const t0 = performance.now();"
                            "await Promise.all(window.benchFiles.map((data, k) =>"
                            "  window.__BRIDGE__.core.invoke('upload_file', {serverUrl: '" +
                                server_url +
                                "', filename: 'part-' + k, data})));"
                                "window.benchFiles = null;"
                                "return performance.now() - t0;");
        stall_ms[i] = g_stall.longest_stall_ms();
        if (!value) {
            std::printf("concurrent uploads failed: %s\n", value.error().c_str());
            return;
        }
        page_ms[i] = std::stod(*value);
    }
    std::printf(
        "1 upload of 1 MB             page to server and back %8.1f ms  longest main-loop stall "
        "%6.2f ms\n",
        page_ms[0], stall_ms[0]);
    std::printf(
        "50 uploads of 1 MB at once   page to server and back %8.1f ms  longest main-loop stall "
        "%6.2f ms"
        "  (%.1fx the single upload's; goal under 20 ms)\n",
        page_ms[1], stall_ms[1], stall_ms[0] > 0 ? stall_ms[1] / stall_ms[0] : 0.0);
    std::fflush(stdout);
}

void drive() {
    test::RawHttpServer server(
        [](const test::RecordedRequest&) { return test::http_response(200, "OK", "stored"); });
    const std::string label = "provider-bench";
    // The window shows a built-in page; the record admits exactly that page.
    app::record_patterns(label, {{"tarvish://localhost/*"}, server.base_url()});
    if (auto opened = bench::open_page_window(label); !opened) {
        std::printf("cannot open the window: %s\n", opened.error().c_str());
        shell::quit();
        return;
    }

    const std::pair<const char*, int> sizes[] = {{"10 MB file (36 MB of JSON)", 10'000'000},
                                                 {"36 MB file (130 MB of JSON)", 36'000'000}};
    for (const auto& [name, count] : sizes) {
        // The array is built before the clock starts: only the call is measured.
        auto prepared =
            bench::evaluate(label, "window.benchData = new Array(" + std::to_string(count) +
                                       "); for (let i = 0; i < benchData.length; i++) "
                                       "benchData[i] = i & 255; return 0;");
        if (!prepared) {
            std::printf("%s: %s\n", name, prepared.error().c_str());
            continue;
        }
        g_stall.reset();
        auto value = bench::evaluate(label,
                                     "const t0 = performance.now();"
                                     "await window.__BRIDGE__.core.invoke('upload_file', "
                                     "{serverUrl: '" +
                                         server.base_url() +
                                         "', filename: 'bench.bin', data: window.benchData});"
                                         "window.benchData = null;"
                                         "return performance.now() - t0;");
        double stall_ms = g_stall.longest_stall_ms();
        if (!value) {
            std::printf("%-28s failed: %s\n", name, value.error().c_str());
            continue;
        }
        std::printf("%-28s page to server and back %8.1f ms  longest main-loop stall %6.2f ms\n",
                    name, std::stod(*value), stall_ms);
        std::fflush(stdout);
    }
    concurrent_uploads(label, server.base_url());
    shell::quit();
}

}  // namespace

int main() {
    shell::AppOptions options;
    options.keep_running_without_windows = true;
    options.command_handler = app::handle_call;
    options.on_window_destroyed = [](const std::string& label) { app::drop_patterns(label); };
    g_stall.start();
    std::thread driver(drive);
    auto status = shell::run(std::move(options));
    driver.join();
    if (!status) {
        std::printf("shell failed: %s\n", status.error().c_str());
        return 1;
    }
    return 0;
}
