#pragma once

// Hooks into the shell's windows for test and benchmark programs only; the application
// does not link them, and nothing here is reachable from a page.

#include <functional>
#include <string>
#include <vector>

#include "core/result.h"

namespace tarvish::shell {

struct WindowInfo {
    std::string title;
    unsigned long x11_id = 0;
    int width = 0;
    int height = 0;
    std::string uri;
    double zoom = 1.0;
    bool loading = false;
};

// Any thread; `done` runs on the main thread.
void query_window(std::string label, std::function<void(Result<WindowInfo>)> done);
// Runs `body` as an async function in the window's top frame; `done` gets the JSON text
// of the value it returns, or the error.
void evaluate_script(std::string label, std::string body,
                     std::function<void(Result<std::string>)> done);
struct PopupState {
    std::string label;
    std::string title;
    std::string uri;
    bool shown = false;
};

// The pop-ups of the window that are open, oldest first.
void query_popups(std::string label, std::function<void(Result<std::vector<PopupState>>)> done);
// Calls `done` once the window's current load has finished.
void wait_loaded(std::string label, std::function<void(Result<void>)> done);

}  // namespace tarvish::shell
