#pragma once

// The shell's windows as the main thread keeps them, for the shell's own files and its
// testing library; nothing outside the shell sees these types.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "shell/shell.h"

namespace tarvish::shell {

// A script run by `evaluate_script` that has not answered yet.
struct PendingScript {
    std::function<void(Result<std::string>)> done;
    // How many documents the window had committed when the script was sent.
    uint64_t document = 0;
    bool settled = false;

    void settle(Result<std::string> outcome) {
        if (!settled) {
            settled = true;
            done(std::move(outcome));
        }
    }
};

struct StatusBar {
    GtkWidget* box = nullptr;
    GtkLabel* label = nullptr;
    GtkProgressBar* progress = nullptr;
    // The latest update, shown again once a page's dialog has been answered.
    StatusUpdate latest;
    bool dialog_open = false;
};

struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool loading = false;
    uint64_t loads_finished = 0;
    std::vector<std::function<void(Result<void>)>> load_waiters;
    uint64_t documents_committed = 0;
    // The engine never answers a script whose document was replaced while it ran, so a
    // script sent to an earlier document that is still unanswered once the next one has
    // loaded settles with an error, as every script does when the window goes.
    std::vector<std::shared_ptr<PendingScript>> pending_scripts;
    uint64_t id = 0;
    std::optional<StatusBar> status;
};

struct ShellState {
    AppOptions options;
    WebKitWebContext* context = nullptr;
    std::map<std::string, Window*, std::less<>> windows;
};

// Main thread; null before run() and when GTK could not start.
extern ShellState* g_shell;

// Main thread.
Window* find_window(std::string_view label);
Window* find_window_instance(uint64_t id);

// Any thread: reserves a window label, or says why it cannot be used.
Result<void> reserve_label(const std::string& label);
// Any thread: true when no window is open or about to open.
bool no_window_left();

// Main thread; the label is already reserved.
void build_window(const WindowOptions& options);

// Main thread: settles the window's scripts sent before document number
// `sent_before_document` with the error `text`, after `grace_seconds`.
void settle_pending_scripts(Window* window, uint64_t sent_before_document, const std::string& text,
                            unsigned grace_seconds);

}  // namespace tarvish::shell
