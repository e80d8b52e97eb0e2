// Scripts of ours that read a window's page from a script world of their own, out of
// reach of the page's scripts and of what they did to their world's built-in objects.

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "windows.h"

namespace tarvish::shell {

void evaluate_isolated(uint64_t window_id, std::string world, std::string script, uint64_t document,
                       std::function<void(Result<std::string>)> done) {
    dispatch([window_id, world = std::move(world), script = std::move(script), document,
              done = std::move(done)] {
        Window* window = find_window_instance(window_id);
        if (window == nullptr) {
            done(fail("the window was closed"));
            return;
        }
        if (window->documents_committed != document) {
            done(fail("the page had changed"));
            return;
        }
        // Settled with an error, like every script of the window, when the window goes
        // or its page is replaced before the answer comes.
        std::erase_if(window->pending_scripts,
                      [](const auto& pending) { return pending->settled; });
        auto pending =
            std::make_shared<PendingScript>(PendingScript{done, window->documents_committed});
        window->pending_scripts.push_back(pending);
        webkit_web_view_evaluate_javascript(
            window->view, script.c_str(), static_cast<gssize>(script.size()), world.c_str(),
            nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<PendingScript>> waiting(
                    static_cast<std::shared_ptr<PendingScript>*>(data));
                g_autoptr(GError) error = nullptr;
                g_autoptr(JSCValue) value = webkit_web_view_evaluate_javascript_finish(
                    WEBKIT_WEB_VIEW(source), result, &error);
                if (value == nullptr) {
                    (*waiting)->settle(fail(error != nullptr ? error->message : "script failed"));
                    return;
                }
                if (!jsc_value_is_string(value)) {
                    (*waiting)->settle(fail("the script gave no text"));
                    return;
                }
                g_autofree char* text = jsc_value_to_string(value);
                (*waiting)->settle(std::string(text != nullptr ? text : ""));
            },
            new std::shared_ptr<PendingScript>(pending));
    });
}

}  // namespace tarvish::shell
