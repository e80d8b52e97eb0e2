// The longest stall of the UI main loop while a page sends oversized input through the
// bridge, next to the stall of the same meter while nothing happens. Prints figures;
// asserts nothing. Needs a display.

#include <glib.h>

#include <cstdio>
#include <string>
#include <thread>

#include "lib/app.h"
#include "lib/pattern_records.h"
#include "main_loop_probe.h"
#include "shell/shell.h"
#include "support/raw_http_server.h"

namespace {

using namespace tarvish;

// Runs the UI loop on the main thread while a second thread opens a window, evaluates scripts in
// its page and prints the longest stall of the loop for each. Both threads use this meter: main
// starts it before the loop, and drive resets it ahead of each measured call and reads it right
// after. drive calls shell::quit on both of its ways out, because the loop is set to go on without
// windows and main waits for it to end.
bench::StallMeter g_stall;

void drive() {
    test::RawHttpServer server(
        [](const test::RecordedRequest&) { return test::http_response(200, "OK", "stored"); });
    const std::string label = "provider-bench";
    // Recorded under the window's label before the window opens; the same label drops the record
    // when the window is destroyed.
    app::record_patterns(label, {{"tarvish://localhost/*"}, server.base_url()});
    if (auto opened = bench::open_page_window(label); !opened) {
        std::printf("cannot open the window: %s\n", opened.error().c_str());
        shell::quit();
        return;
    }
    const std::string url = "'" + server.base_url() + "'";
    // Each input is built before the meter starts: only the call is measured.
    const std::pair<const char*, std::string> inputs[] = {
        {"nothing (idle, 1 s)", "await new Promise((r) => setTimeout(r, 1000)); return 0;"},
        {"64 MiB command name",
         "return window.__BRIDGE__.core.invoke(window.big, {}).catch((e) => e.length);"},
        {"64 MiB name with a NUL first",
         "return window.__BRIDGE__.core.invoke('\\0' + window.big, {}).catch((e) => e.length);"},
        {"64 MiB string as data",
         "return window.__BRIDGE__.core.invoke('upload_file', {serverUrl: " + url +
             ", filename: 'f', data: window.big}).catch((e) => e.length);"},
        {"64 MiB string as file name",
         "return window.__BRIDGE__.core.invoke('upload_file', {serverUrl: " + url +
             ", filename: window.big, data: 5}).catch((e) => e.length);"},
        {"64 MiB string as an extra member",
         "return window.__BRIDGE__.core.invoke('nope', {x: window.big}).catch((e) => e.length);"},
    };
    std::printf("%-34s %s\n", "page input", "longest main-loop stall");
    for (const auto& [name, script] : inputs) {
        // 64 << 20 is 67,108,864 characters. The string is made anew for each input, and the reset
        // below discards any stall from making it.
        auto prepared = bench::evaluate(label, "window.big = 'a'.repeat(64 << 20); return 0;");
        if (!prepared) {
            std::printf("%s: %s\n", name, prepared.error().c_str());
            continue;
        }
        g_stall.reset();
        // The scripts catch a rejected call and return the error's length, so a refusal by the
        // bridge is not what prints as "failed"; that is for an evaluation that itself fails. The
        // stall is printed in both cases.
        auto value = bench::evaluate(label, script);
        const double stall_ms = g_stall.longest_stall_ms();
        std::printf("%-34s %8.2f ms%s\n", name, stall_ms,
                    value ? "" : ("  (failed: " + value.error() + ")").c_str());
        std::fflush(stdout);
    }
    shell::quit();
}

}  // namespace

int main() {
    shell::AppOptions options;
    // The loop starts before drive has opened its window, so it must be able to run with none.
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
