// tarvish-replay: runs a Download script against masked page captures, each served by a
// local stand-in, in the application's own Provider windows, and says per capture
// whether the stub's CSV reached the recorder through upload_file.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "expectation.h"
#include "lib/app.h"
#include "lib/pattern_records.h"
#include "net/http.h"
#include "providers/providers.h"
#include "shell/shell.h"
#include "standin.h"
#include "verdict.h"

namespace tarvish::replay {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUsage =
    "Usage: tarvish-replay (--script FILE | --builtin PROVIDER) [--expect NAME]\n"
    "                      [--expected FILE] [--mode blob|fetch|attachment]... [--jobs N]\n"
    "                      [--timeout SECONDS] CAPTURE...\n"
    "Replays a Download script on masked page captures. Exit status 0 when every capture\n"
    "meets the expectation: the CSV in every mode, or the error NAME with --expect. FILE\n"
    "may name each capture's own, as a JSON object of file names and outcomes.\n";
constexpr size_t kScriptLimit = 4u << 20;
// The status of whatever ends the replay without results, such as a bad argument, an unreadable
// capture, no display or a script that does not compile. Status 1 is left for captures that miss
// their expectation.
constexpr int kUsageStatus = 2;

struct Options {
    std::string script_file;
    std::string builtin;
    // No option sets this; it goes into the window labels and the bootstrap script, also when
    // --builtin names another provider.
    std::string provider = "wise";
    std::string expect = std::string(kExpectCsv);
    std::string expected_file;
    std::vector<Delivery> deliveries;
    // Counts runs, not captures: one capture in three modes takes up three of these.
    size_t jobs = 6;
    // Allowed to each run from its own start, not to the replay as a whole.
    int timeout_seconds = 90;
    std::vector<std::string> captures;
};

struct Run {
    size_t capture = 0;
    Delivery delivery = Delivery::Blob;
    std::string label;
    std::string origin;
    std::unique_ptr<StandIn> standin;
    Clock::time_point started;
    Clock::time_point ended;
    bool done = false;
    Verdict verdict;
    std::vector<Clicked> clicked;
};

// Main thread only, once the shell runs.
struct Replay {
    Options options;
    std::string script;
    std::vector<Capture> captures;
    std::vector<std::string> expectations;  // one for each capture
    std::vector<Run> runs;
    // The first run not yet started; those before it are running or done.
    size_t next = 0;
    size_t running = 0;
    size_t finished = 0;
    // Not the same as `running`: a run is finished when its window is asked to close, while this
    // drops only when the window is destroyed.
    size_t open_windows = 0;
    // Empty until the last run finishes, then the moment from which kCloseWait is counted.
    std::optional<Clock::time_point> all_finished;
    std::unique_ptr<Recorder> recorder;
    std::unique_ptr<RefusingProxy> proxy;
};

// Set before the shell runs and never freed, since callbacks and detached threads may still use it
// up to the exit.
Replay* g_replay = nullptr;
std::string g_script_name;
int g_status = 0;
// Read by the ticker thread and cleared on the main thread, hence atomic.
std::atomic<bool> g_ticking{true};

[[noreturn]] void usage_error(const std::string& message) {
    std::fprintf(stderr, "tarvish-replay: %s\n%.*s", message.c_str(),
                 static_cast<int>(kUsage.size()), kUsage.data());
    std::exit(kUsageStatus);
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Steps `i` past the value, so the loop does not read it as an argument of its own. A
        // value that looks like an option is taken as it stands.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage_error(arg + " needs a value");
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
            std::exit(0);
        } else if (arg == "--script") {
            options.script_file = value();
        } else if (arg == "--builtin") {
            options.builtin = value();
        } else if (arg == "--expect") {
            options.expect = value();
            if (options.expect.empty()) {
                usage_error("--expect needs csv or the name of an error");
            }
        } else if (arg == "--expected") {
            options.expected_file = value();
        } else if (arg == "--mode") {
            const std::string name = value();
            auto delivery = parse_delivery(name);
            if (!delivery) {
                usage_error("unknown mode `" + name + "`: blob, fetch or attachment");
            }
            options.deliveries.push_back(*delivery);
        } else if (arg == "--jobs" || arg == "--timeout") {
            const std::string text = value();
            char* end = nullptr;
            const long number = std::strtol(text.c_str(), &end, 10);
            // Refuses text without digits, digits followed by anything else, as in `6x`, and
            // numbers out of range. strtol clamps a number too large for a long, so that one fails
            // the upper bound too.
            if (end == text.c_str() || *end != '\0' || number < 1 || number > 3600) {
                usage_error(arg + " needs a whole number from 1 to 3600");
            }
            if (arg == "--jobs") {
                options.jobs = static_cast<size_t>(number);
            } else {
                options.timeout_seconds = static_cast<int>(number);
            }
        } else if (arg.starts_with("--")) {
            usage_error("unknown option " + arg);
        } else {
            options.captures.push_back(arg);
        }
    }
    // The two are equal when both are missing and when both are given, so this demands exactly one
    // of them.
    if (options.script_file.empty() == options.builtin.empty()) {
        usage_error("name the script to replay: --script FILE or --builtin PROVIDER");
    }
    if (options.captures.empty()) {
        usage_error("name at least one capture");
    }
    // No --mode means every mode. A mode given twice is kept twice and gives two runs of each
    // capture.
    if (options.deliveries.empty()) {
        options.deliveries.assign(std::begin(kDeliveries), std::end(kDeliveries));
    }
    return options;
}

std::string load_script(const Options& options) {
    std::string script;
    std::string name;
    if (!options.builtin.empty()) {
        auto builtin = providers::get_builtin_script(options.builtin);
        if (!builtin) {
            usage_error("no built-in script for " + options.builtin);
        }
        script = std::move(*builtin);
        name = "the built-in " + options.builtin + " script";
    } else {
        std::ifstream in(options.script_file, std::ios::binary);
        if (!in) {
            usage_error(options.script_file + ": cannot be read");
        }
        // Reads up to one byte past the limit, as a longer result is the sign of a file that is
        // too large.
        script.resize(kScriptLimit + 1);
        in.read(script.data(), static_cast<std::streamsize>(script.size()));
        script.resize(static_cast<size_t>(in.gcount()));
        if (script.size() > kScriptLimit) {
            usage_error(options.script_file + ": larger than 4 MiB, which no Download script is");
        }
        name = options.script_file;
    }
    g_script_name = name;
    return script;
}

void start_runs();

// The replay ends once its windows are gone, so that their web processes end with them
// rather than outlive it; a window that does not close in time is left to the exit.
constexpr auto kCloseWait = std::chrono::seconds(10);

// Asked from three places: the last finish(), each destroyed window and each tick. Only the tick
// notices that kCloseWait has passed, as a window that hangs sends no event.
void quit_when_closed() {
    if (!g_replay->all_finished) {
        return;
    }
    if (g_replay->open_windows == 0 || Clock::now() - *g_replay->all_finished > kCloseWait) {
        g_ticking = false;
        shell::quit();
    }
}

// Ends a run on its report, on its time limit or on a failed start, whichever comes first; a later
// call for the same run does nothing. Must run on the main thread, as it changes the counters and
// may open the next windows.
void finish(size_t index, bool report_arrived) {
    Run& run = g_replay->runs[index];
    if (run.done) {
        return;
    }
    run.done = true;
    run.ended = Clock::now();
    // The recorder files uploads under the same index, so this judges what this run had sent up to
    // now; a file that arrives later no longer counts.
    run.verdict =
        judge(g_replay->recorder->files(index), report_arrived, g_replay->options.timeout_seconds);
    if (run.standin) {
        run.clicked = run.standin->clicked();
        // Stopping waits for the site's threads; the main thread does not.
        std::thread([standin = std::move(run.standin)] { standin->stop(); }).detach();
    }
    shell::request_close(run.label);
    // The slot is given back before start_runs() looks for a free one; otherwise no waiting run
    // would take its place.
    --g_replay->running;
    ++g_replay->finished;
    if (g_replay->finished == g_replay->runs.size()) {
        g_replay->all_finished = Clock::now();
        quit_when_closed();
        return;
    }
    start_runs();
}

void start(size_t index) {
    Run& run = g_replay->runs[index];
    const Capture& capture = g_replay->captures[run.capture];
    // Counted before anything can fail, because finish() takes one off for failed starts as well.
    ++g_replay->running;
    run.started = Clock::now();
    auto standin = StandIn::start(capture, run.delivery);
    if (!standin) {
        run.verdict.words = standin.error();
        // Left to the main loop rather than called here: finish() calls start_runs(), which calls
        // start() again, so a row of failing runs would nest ever deeper.
        shell::dispatch([index] { finish(index, false); });
        return;
    }
    run.standin = std::move(*standin);
    run.origin = run.standin->origin();
    const std::string server_url = g_replay->recorder->server_url(index);

    shell::WindowOptions window;
    window.label = run.label;
    window.title =
        "tarvish-replay - " + capture.file + " (" + std::string(delivery_name(run.delivery)) + ")";
    window.width = 1024;
    window.height = 768;
    window.url = run.origin + capture.target;
    // The script gets an upload address that is this run's own, which is how the recorder tells
    // parallel runs apart.
    window.init_script =
        providers::fill_bootstrap_script(server_url, g_replay->options.provider, g_replay->script);
    window.allow_popups = true;
    window.status_text =
        "Replaying " + capture.file + ", delivered by " + std::string(delivery_name(run.delivery));
    app::PatternRecord record{{run.origin + "/*"}, server_url};
    auto created = shell::create_window(
        std::move(window), [&run, &record] { app::record_patterns(run.label, std::move(record)); });
    if (!created) {
        run.verdict.words = "the window did not open: " + created.error();
        shell::dispatch([index] { finish(index, false); });
        return;
    }
    // Only a window that opened is counted, since only such a one is later destroyed and counted
    // off.
    ++g_replay->open_windows;
}

// Fills the free slots in order. With 6 jobs and 9 runs the first call starts runs 0 to 5, and
// each of the next three finishes starts one more.
void start_runs() {
    while (g_replay->running < g_replay->options.jobs && g_replay->next < g_replay->runs.size()) {
        start(g_replay->next++);
    }
}

// A script that does not compile would only ever report that, so it is said at once.
// The check uses JavaScriptCore, which must not start in this process before the web
// engine has, so it runs on a worker once the main loop runs.
void check_script_then_start() {
    // The worker only reads the script, which is not changed after main_replay() has loaded it;
    // the outcome goes back to the main thread, where runs may be started.
    const bool queued = shell::spawn(shell::Lane::Interactive, 0, [] {
        auto compiled = providers::check_function_body(g_replay->script);
        shell::dispatch([compiled = std::move(compiled)] {
            if (compiled) {
                start_runs();
                return;
            }
            std::fprintf(stderr, "tarvish-replay: %s does not compile: %s\n", g_script_name.c_str(),
                         compiled.error().c_str());
            g_status = kUsageStatus;
            g_ticking = false;
            shell::quit();
        });
    });
    // Without a worker the check is skipped and the runs go ahead; a script that does not compile
    // then shows in their verdicts.
    if (!queued) {
        start_runs();
    }
}

// Called about every 250 ms by way of the ticker, so a run may pass its limit by roughly that much
// before it is ended.
void check_time_limits() {
    quit_when_closed();
    const auto limit = std::chrono::seconds(g_replay->options.timeout_seconds);
    for (size_t index = 0; index < g_replay->runs.size(); ++index) {
        const Run& run = g_replay->runs[index];
        if (!run.done && run.standin && Clock::now() - run.started > limit) {
            finish(index, false);
        }
    }
}

double seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// A click on `#go` with the words Export and CSV reads: clicked #go "Export" / "CSV". Of five
// clicks the first three are spelled out, followed by "and 2 more".
std::string clicked_words(const std::vector<Clicked>& clicks) {
    if (clicks.empty()) {
        return "clicked nothing";
    }
    std::string out = "clicked ";
    for (size_t i = 0; i < clicks.size() && i < 3; ++i) {
        out += i > 0 ? ", then " : "";
        out += clicks[i].selector.empty() ? "an element" : clicks[i].selector;
        for (size_t w = 0; w < clicks[i].words.size(); ++w) {
            out += (w == 0 ? " \"" : " / \"") + clicks[i].words[w] + "\"";
        }
    }
    if (clicks.size() > 3) {
        out += ", and " + std::to_string(clicks.size() - 3) + " more";
    }
    return out;
}

// Prints every capture's runs; returns how many captures met the expectation.
size_t print_results(const Replay& replay, Clock::duration whole) {
    const auto refusals = replay.proxy->refusals();
    // Marks the refusals printed under a run; the rest are listed after the captures, so none is
    // left out.
    std::vector<bool> attributed(refusals.size(), false);
    size_t met = 0;
    for (size_t c = 0; c < replay.captures.size(); ++c) {
        const Capture& capture = replay.captures[c];
        const std::string& expect = replay.expectations[c];
        std::printf("%s  (%s)\n", capture.file.c_str(), capture.target.c_str());
        bool all = true;
        // Opposite extremes, so that the first run sets both. The capture's time is the span from
        // its earliest start to its latest end, not a sum: runs of 10 s and 12 s started together
        // give 12 s.
        Clock::time_point first = Clock::time_point::max();
        Clock::time_point last = Clock::time_point::min();
        for (const Run& run : replay.runs) {
            if (run.capture != c) {
                continue;
            }
            first = std::min(first, run.started);
            last = std::max(last, run.ended);
            all = all && meets(run.verdict, expect);
            std::printf("  %-10s %s; %s; %.1f s\n",
                        std::string(delivery_name(run.delivery)).c_str(), run.verdict.words.c_str(),
                        clicked_words(run.clicked).c_str(), seconds(run.ended - run.started));
            for (size_t r = 0; r < refusals.size(); ++r) {
                // The slash ends the port, without which port 4000 would also claim the requests
                // of port 40001. An empty origin would leave just the slash, so runs without a
                // site are passed over.
                if (!run.origin.empty() && refusals[r].referer.starts_with(run.origin + "/")) {
                    std::printf("  %-10s refused outside request: %s\n", "",
                                refusals[r].target.c_str());
                    attributed[r] = true;
                }
            }
        }
        met += all ? 1 : 0;
        std::printf("  => %s %s; %.1f s\n",
                    all ? "meets the expectation:" : "FAILS the expectation:",
                    expectation_words(expect).c_str(), seconds(last - first));
    }
    for (size_t r = 0; r < refusals.size(); ++r) {
        if (!attributed[r]) {
            std::printf("refused outside request: %s\n", refusals[r].target.c_str());
        }
    }
    std::printf("tarvish-replay: %zu of %zu captures meet the expectation; %.1f s in all\n", met,
                replay.captures.size(), seconds(whole));
    return met;
}

// Checks the options, script, captures and display before it starts any server, and sets up all
// shared state before shell::run(), which then holds this thread until the replay is over.
int main_replay(int argc, char** argv) {
    auto* replay = new Replay;
    replay->options = parse_options(argc, argv);
    replay->script = load_script(replay->options);
    Expectations named;
    if (!replay->options.expected_file.empty()) {
        auto read = read_expectations(replay->options.expected_file);
        if (!read) {
            std::fprintf(stderr, "tarvish-replay: %s\n", read.error().c_str());
            return kUsageStatus;
        }
        named = std::move(*read);
    }
    for (const auto& file : replay->options.captures) {
        auto capture = read_capture(file);
        if (!capture) {
            std::fprintf(stderr, "tarvish-replay: %s\n", capture.error().c_str());
            return kUsageStatus;
        }
        replay->captures.push_back(std::move(*capture));
        // Pushed together with the capture, so that one index serves both lists.
        replay->expectations.push_back(expectation_for(named, file, replay->options.expect));
    }
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // A variable that is set but empty counts as missing.
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
        std::fputs(
            "tarvish-replay: no display. The pages run in real browser windows, so it needs an\n"
            "X or Wayland display: run it in a desktop session, or under a virtual display,\n"
            "for example `xvfb-run -a tarvish-replay ...` (Debian package xvfb).\n",
            stderr);
        return kUsageStatus;
    }

    // The recorder calls this on a server thread, so finish() is passed to the main one. It cannot
    // come before g_replay is set, because a run's address is first given out in start().
    auto recorder =
        Recorder::start([](size_t run) { shell::dispatch([run] { finish(run, true); }); });
    auto proxy = RefusingProxy::start();
    if (!recorder || !proxy) {
        std::fprintf(stderr, "tarvish-replay: %s\n",
                     (!recorder ? recorder.error() : proxy.error()).c_str());
        return kUsageStatus;
    }
    replay->recorder = std::move(*recorder);
    replay->proxy = std::move(*proxy);
    for (size_t c = 0; c < replay->captures.size(); ++c) {
        for (Delivery delivery : replay->options.deliveries) {
            Run run;
            run.capture = c;
            run.delivery = delivery;
            // The size before the push is the run's own index. With two modes, the first capture
            // gets runs 0 and 1 and the second 2 and 3.
            run.label = "provider-" + replay->options.provider + "-replay-" +
                        std::to_string(replay->runs.size());
            replay->runs.push_back(std::move(run));
        }
    }
    g_replay = replay;

    net::global_init();
    auto options = app::load_app_context();
    if (!options) {
        std::fprintf(stderr, "tarvish-replay: %s\n", options.error().c_str());
        return kUsageStatus;
    }
    // The destroy handler below counts off every window, while only start() counts them on. A
    // window of the application's own would take the unsigned count below zero.
    options->startup_windows.clear();
    options->on_window_destroyed = [app_destroyed =
                                        options->on_window_destroyed](const std::string& label) {
        // The application's own handler still runs, and before the count, since reaching zero may
        // quit the shell.
        app_destroyed(label);
        --g_replay->open_windows;
        quit_when_closed();
    };
    // Between one run's window and the next there may be none at all, above all with one job;
    // quit_when_closed() decides when to end.
    options->keep_running_without_windows = true;
    options->ephemeral = true;
    options->outside_proxy = replay->proxy->url();

    // The engine's downloads pass through a private folder under XDG_RUNTIME_DIR, or a
    // shared one such as /dev/shm. A folder of the replay's own keeps them from every
    // other program's clearing of folders it takes for stale, and goes with the replay.
    std::string runtime =
        (std::filesystem::temp_directory_path() / "tarvish-replay-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place. The variable must be set before
    // shell::run(), so that the engine and the processes it starts see it. If no folder could be
    // made, the environment stays as it was and the empty name keeps the removal below from
    // running.
    if (::mkdtemp(runtime.data()) != nullptr) {
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    } else {
        runtime.clear();
    }

    const auto began = Clock::now();
    shell::dispatch(check_script_then_start);
    std::thread ticker([] {
        // Sleeps first and dispatches after, so one more check may be queued after g_ticking is
        // cleared.
        while (g_ticking) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            shell::dispatch(check_time_limits);
        }
    });
    ticker.detach();
    if (auto ran = shell::run(std::move(*options)); !ran) {
        std::fprintf(stderr, "tarvish-replay: %s\n", ran.error().c_str());
        return kUsageStatus;
    }
    if (!runtime.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(runtime, ignored);
    }
    // Set only when the script did not compile; no run was started then, so there is nothing to
    // print.
    if (g_status != 0) {
        return g_status;
    }
    const size_t met = print_results(*replay, Clock::now() - began);
    return met == replay->captures.size() ? 0 : 1;
}

}  // namespace
}  // namespace tarvish::replay

int main(int argc, char** argv) {
    const int status = tarvish::replay::main_replay(argc, argv);
    // _Exit does not flush stdio, so results still buffered, as they are when the output goes to a
    // pipe or file, would be lost.
    std::fflush(stdout);
    std::fflush(stderr);
    // Windows, their web processes and the local servers' threads are abandoned, as the
    // application itself leaves them.
    std::_Exit(status);
}
