// What test and benchmark programs ask of a window: its state, a script's answer, the
// end of its load.

#include "shell/testing.h"

#include <gdk/gdkx.h>

#include "windows.h"

namespace tarvish::shell {

// Answers a test program's questions about one window, found by its label inside a dispatched
// task; an unknown label reaches `done` as a failure. query_window reads the state on the spot.
// evaluate_script shares a PendingScript between the window's list and the engine's callback, so
// that a page change or a closed window can settle it too. wait_loaded queues behind the current
// load, then uses evaluate_script to await the document's own load event.
void query_window(std::string label, std::function<void(Result<WindowInfo>)> done) {
    dispatch([label = std::move(label), done = std::move(done)] {
        Window* window = find_window(label);
        if (window == nullptr) {
            done(fail("no window labelled `" + label + "`"));
            return;
        }
        WindowInfo info;
        info.title = gtk_window_get_title(GTK_WINDOW(window->window));
        // Null until the widget is realized; `x11_id` then stays 0, as it does on a display other
        // than X11.
        GdkWindow* gdk_window = gtk_widget_get_window(window->window);
        if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) {
            info.x11_id = gdk_x11_window_get_xid(gdk_window);
        }
        gtk_window_get_size(GTK_WINDOW(window->window), &info.width, &info.height);
        const char* uri = webkit_web_view_get_uri(window->view);
        // The view has no URI before its first load, and a std::string must not be built from a
        // null pointer.
        info.uri = uri != nullptr ? uri : "";
        info.zoom = webkit_web_view_get_zoom_level(window->view);
        // A new window starts with `loading` false, so the count of finished loads keeps it from
        // passing as idle before its first load.
        info.loading = window->loading || window->loads_finished == 0;
        done(std::move(info));
    });
}

void evaluate_script(std::string label, std::string body,
                     std::function<void(Result<std::string>)> done) {
    dispatch([label = std::move(label), body = std::move(body), done = std::move(done)] {
        Window* window = find_window(label);
        if (window == nullptr) {
            done(fail("no window labelled `" + label + "`"));
            return;
        }
        // Scripts that have been answered stay in the list until they are swept out, here or in
        // settle_pending_scripts.
        std::erase_if(window->pending_scripts, [](const auto& script) { return script->settled; });
        auto pending =
            std::make_shared<PendingScript>(PendingScript{done, window->documents_committed});
        // The entry carries the number of documents committed so far. If it was sent at 2 and
        // another document commits, the finished load compares 2 with 3 and fails the script after
        // a short grace, unless its answer comes first.
        window->pending_scripts.push_back(pending);
        webkit_web_view_call_async_javascript_function(
            window->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes over the heap-allocated shared_ptr, so each return path frees it. Until
                // then it keeps the script alive even if the window has dropped its own entry.
                std::unique_ptr<std::shared_ptr<PendingScript>> script(
                    static_cast<std::shared_ptr<PendingScript>*>(data));
                g_autoptr(GError) error = nullptr;
                g_autoptr(JSCValue) value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), result, &error);
                if (value == nullptr) {
                    (*script)->settle(fail(error != nullptr ? error->message : "script failed"));
                    return;
                }
                g_autofree char* json =
                    jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
                (*script)->settle(std::string(json != nullptr ? json : "null"));
            },
            new std::shared_ptr<PendingScript>(pending));
    });
}

void wait_loaded(std::string label, std::function<void(Result<void>)> done) {
    // The engine may report the load finished while deferred scripts are still to run,
    // so the document's own load event is awaited as well.
    auto then_document_complete = [label, done](Result<void> status) {
        if (!status) {
            done(status);
            return;
        }
        // The readyState test matters because a load event that has already fired would never come
        // again, and the promise would stay pending.
        evaluate_script(label,
                        "if (document.readyState !== 'complete') {"
                        "  await new Promise((r) => addEventListener('load', r, {once: true}));"
                        "}",
                        [done](Result<std::string>) { done({}); });
    };
    dispatch([label = std::move(label), then_document_complete] {
        Window* window = find_window(label);
        if (window == nullptr) {
            then_document_complete(fail("no window labelled `" + label + "`"));
            return;
        }
        // Both tests are needed: before its first load starts, a window is not loading but has
        // finished nothing either.
        if (!window->loading && window->loads_finished > 0) {
            then_document_complete({});
            return;
        }
        // Run by on_load_changed when the load finishes, or with a failure by on_window_destroy.
        window->load_waiters.push_back(then_document_complete);
    });
}

}  // namespace tarvish::shell
