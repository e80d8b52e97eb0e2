#pragma once

// What the page benchmarks share: a 1 ms heartbeat on the GTK main loop that records
// its largest gap (the longest stall), and opening a page window and running a script
// in it from the benchmark's driver thread.

#include <glib.h>

#include <atomic>
#include <future>
#include <string>

#include "core/result.h"
#include "shell/shell.h"
#include "shell/testing.h"

namespace tarvish::bench {

class StallMeter {
public:
    // Main loop not yet running: call from main() before shell::run.
    void start() {
        m_last_beat = g_get_monotonic_time();
        g_timeout_add(1, &StallMeter::beat, this);
    }

    // From the driver thread: the next stall is measured from now.
    void reset() {
        std::promise<void> done;
        shell::dispatch([this, &done] {
            m_last_beat = g_get_monotonic_time();
            m_max_gap = 0;
            done.set_value();
        });
        done.get_future().wait();
    }

    double longest_stall_ms() const { return static_cast<double>(m_max_gap.load()) / 1000.0; }

private:
    static gboolean beat(gpointer data) {
        auto* self = static_cast<StallMeter*>(data);
        gint64 now = g_get_monotonic_time();
        gint64 gap = now - self->m_last_beat.exchange(now);
        gint64 seen = self->m_max_gap.load();
        while (gap > seen && !self->m_max_gap.compare_exchange_weak(seen, gap)) {
        }
        return G_SOURCE_CONTINUE;
    }

    std::atomic<gint64> m_last_beat{0};
    std::atomic<gint64> m_max_gap{0};
};

// Runs `body` as an async function in the window's top frame and waits for its result.
inline Result<std::string> evaluate(const std::string& label, const std::string& body) {
    std::promise<Result<std::string>> result;
    shell::evaluate_script(label, body,
                           [&result](Result<std::string> value) { result.set_value(value); });
    return result.get_future().get();
}

// Opens a window on the Launcher page and waits until it has loaded.
inline Result<void> open_page_window(const std::string& label) {
    shell::WindowOptions window;
    window.label = label;
    window.title = "bench";
    window.url = "index.html";
    window.builtin_page = true;
    if (auto created = shell::create_window(window); !created) {
        return created;
    }
    std::promise<Result<void>> loaded;
    shell::wait_loaded(label, [&loaded](Result<void> status) { loaded.set_value(status); });
    return loaded.get_future().get();
}

}  // namespace tarvish::bench
