// Delivery of a large page-call argument from a page to a command task, and the
// longest stall of the UI main loop while it travels. A 1 ms heartbeat timer on the
// main loop records its largest gap. Prints figures; asserts nothing.

#include <glib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "core/result.h"
#include "main_loop_probe.h"
#include "shell/shell.h"

namespace {

using namespace tarvish;

// Started in main before the loop runs; the driver thread resets it before each measurement and
// reads it afterwards.
bench::StallMeter g_stall;
// Times in microseconds from the last bench_sink call. They are atomic because sink and its queued
// task write them while measure reads them on the driver thread.
std::atomic<gint64> g_received_at{0};
std::atomic<gint64> g_handler_time{0};
std::atomic<gint64> g_delivered_after{0};
std::atomic<size_t> g_delivered_size{0};
// Needs no atomic: main sets it before it creates the driver thread that reads it.
gint64 g_main_started = 0;

// Takes bench_sink calls and returns false for other commands. The answer to the page comes later,
// from the queued task, or at once when the queue refuses it.
bool sink(shell::Call& call) {
    if (call.command != "bench_sink") {
        return false;
    }
    gint64 received = g_get_monotonic_time();
    // Stored before the task is queued, because the task subtracts it and may start at once.
    g_received_at = received;
    // Shared ownership lets the call outlive this function inside the task, and still leaves the
    // responder within reach if spawn refuses.
    auto owned = std::make_shared<shell::Call>(std::move(call));
    const uint64_t bytes = shell::args_size(*owned);
    bool queued = shell::spawn(shell::Lane::Interactive, bytes, [owned] {
        auto loaded = shell::load_args(*owned);
        // Taken before the payload is read, so the loop below does not count as delivery time.
        g_delivered_after = g_get_monotonic_time() - g_received_at.load();
        if (!loaded) {
            owned->responder.reject(loaded.error());
            return;
        }
        // Touch every page of the payload, as binding would.
        auto view = owned->args.payload.view();
        unsigned sum = 0;
        for (size_t i = 0; i < view.size(); i += 4096) {
            sum += static_cast<unsigned char>(view[i]);
        }
        g_delivered_size = view.size();
        // sum & 0 is zero, so the page receives the plain size.
        owned->responder.resolve(std::to_string(view.size() + (sum & 0)));
    });
    if (!queued) {
        owned->responder.reject("too many calls are waiting");
    }
    g_handler_time = g_get_monotonic_time() - received;
    return true;
}

// make_argument must declare a constant named arg; the page's clock starts after it is built, so
// building it is not timed.
void measure(const char* label, const std::string& make_argument) {
    g_stall.reset();
    std::string body = make_argument +
                       "const t0 = performance.now();"
                       "const size = await window.__BRIDGE__.core.invoke('bench_sink', arg);"
                       "return [Number(size), performance.now() - t0];";
    auto value = bench::evaluate("bench", body);
    double stall_ms = g_stall.longest_stall_ms();
    if (!value) {
        std::printf("%-28s failed: %s\n", label, value.error().c_str());
        return;
    }
    // The page time is the second number of the answer: in [10000000,52.5] the text after the
    // comma starts at 52.5, and stod stops at the bracket.
    std::printf(
        "%-28s %10.1f MB  page round trip %8.1f ms  main-thread handler %6.3f ms  "
        "message to mapped payload %7.2f ms  longest main-loop stall %6.2f ms\n",
        label, static_cast<double>(g_delivered_size.load()) / 1e6,
        std::stod(value->substr(value->find(',') + 1)),
        static_cast<double>(g_handler_time.load()) / 1000.0,
        static_cast<double>(g_delivered_after.load()) / 1000.0, stall_ms);
    std::fflush(stdout);
}

// Runs on its own thread because shell::run occupies the main one. Each way out calls
// shell::quit(), since main joins this thread only after the loop has ended.
void drive() {
    if (auto opened = bench::open_page_window("bench"); !opened) {
        std::printf("cannot open the window: %s\n", opened.error().c_str());
        shell::quit();
        return;
    }
    std::printf("start-up: main() to the Launcher page loaded in a new window %.1f ms\n",
                static_cast<double>(g_get_monotonic_time() - g_main_started) / 1000.0);

    g_stall.reset();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("idle main loop: longest gap of the 1 ms heartbeat over 1 s %.2f ms\n",
                g_stall.longest_stall_ms());

    // JSON text of byte values averages about 3.57 bytes per value.
    const std::pair<const char*, int> json_sizes[] = {
        {"JSON, 1 MB", 280'000}, {"JSON, 10 MB", 2'800'000}, {"JSON, 36 MB", 10'000'000}};
    // i & 255 cycles through the byte values, so 280,000 values at about 3.57 bytes give about 1.0
    // MB of text.
    for (const auto& [label, count] : json_sizes) {
        measure(label, "const n = " + std::to_string(count) +
                           "; const data = new Array(n);"
                           "for (let i = 0; i < n; i++) data[i] = i & 255;"
                           "const arg = { data: data };");
    }
    const std::pair<const char*, int> byte_sizes[] = {{"Uint8Array, 10 MB", 10'000'000},
                                                      {"Uint8Array, 36 MB", 36'000'000}};
    // Here the count is the payload's size in bytes, as no value is spelled out as digits.
    for (const auto& [label, count] : byte_sizes) {
        measure(label, "const arg = new Uint8Array(" + std::to_string(count) + ");");
    }
    shell::quit();
}

}  // namespace

int main() {
    g_main_started = g_get_monotonic_time();
    shell::AppOptions options;
    // The loop starts before drive has opened a window, so it must not depend on one being there.
    options.keep_running_without_windows = true;
    options.command_handler = sink;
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
