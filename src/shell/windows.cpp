// The shell's windows: labels, instance numbers, building a window around its web view,
// following its loads, and closing it.

#include "windows.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "bridge.h"
#include "downloads.h"
#include "popups.h"
#include "shell/builtin_pages.h"
#include "status_bar.h"

namespace tarvish::shell {

ShellState* g_shell = nullptr;

namespace {

// Labels: reserved from any thread when a creation is asked for, released on the main
// thread once the window is gone.
std::mutex g_label_mutex;
std::set<std::string, std::less<>> g_labels;

// Window instance numbers; a new window never takes an earlier one's number, so that
// news for a closed window cannot reach its replacement.
std::atomic<uint64_t> g_next_window_id{1};

bool label_is_valid(std::string_view label) {
    if (label.empty()) {
        return false;
    }
    return std::ranges::all_of(label, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '/' || c == ':' || c == '_';
    });
}

// Returns true when no label is left, that is no window open or about to open.
bool release_label(std::string_view label) {
    std::lock_guard lock(g_label_mutex);
    if (auto it = g_labels.find(label); it != g_labels.end()) {
        g_labels.erase(it);
    }
    return g_labels.empty();
}

// A print dialog is modal, and GTK ignores a close request to any other window while a
// modal dialog holds the grab: a page calling print() again and again could keep its
// window open against the person's wish. No page of this application needs printing.
gboolean on_print_requested(WebKitWebView*, WebKitPrintOperation*, gpointer) {
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        window->loading = true;
    } else if (event == WEBKIT_LOAD_COMMITTED) {
        ++window->documents_committed;
    } else if (event == WEBKIT_LOAD_FINISHED) {
        window->loading = false;
        settle_pending_scripts(window, window->documents_committed,
                               "the page was replaced before the script finished", 3);
        ++window->loads_finished;
        auto waiters = std::move(window->load_waiters);
        window->load_waiters.clear();
        for (auto& waiter : waiters) {
            waiter({});
        }
    }
}

void on_window_destroy(GtkWidget*, gpointer data) {
    std::unique_ptr<Window> window(static_cast<Window*>(data));
    g_signal_handlers_disconnect_by_data(window->view, window.get());
    if (window->status) {
        g_signal_handlers_disconnect_by_data(window->view, &*window->status);
    }
    g_shell->windows.erase(window->label);
    cancel_window_downloads(window->id);
    settle_pending_scripts(window.get(), UINT64_MAX,
                           "the window `" + window->label + "` was closed", 0);
    for (auto& waiter : window->load_waiters) {
        waiter(fail("the window `" + window->label + "` was closed"));
    }
    // The pattern record goes before the label is free, so a new window of the same
    // label can never be admitted by the old record.
    if (g_shell->options.on_window_destroyed) {
        g_shell->options.on_window_destroyed(window->label);
    }
    if (window->status && g_shell->options.on_status_window_closed) {
        g_shell->options.on_status_window_closed(window->id);
    }
    bool none_left = release_label(window->label);
    if (none_left && !g_shell->options.keep_running_without_windows) {
        gtk_main_quit();
    }
}

std::string page_uri(const WindowOptions& options) {
    if (!options.builtin_page) {
        return options.url;
    }
    std::string_view path = options.url;
    if (path.starts_with('/')) {
        path.remove_prefix(1);
    }
    return std::string(kBuiltinOrigin) + "/" + std::string(path);
}

}  // namespace

Window* find_window_instance(uint64_t id) {
    if (g_shell == nullptr) {
        return nullptr;
    }
    for (auto& [label, window] : g_shell->windows) {
        if (window->id == id) {
            return window;
        }
    }
    return nullptr;
}

Window* find_window(std::string_view label) {
    if (g_shell == nullptr) {
        return nullptr;
    }
    auto it = g_shell->windows.find(label);
    return it == g_shell->windows.end() ? nullptr : it->second;
}

Result<void> reserve_label(const std::string& label) {
    if (!label_is_valid(label)) {
        return fail("invalid window label `" + label +
                    "`: a label may hold only letters, digits, '-', '/', ':' and '_'");
    }
    std::lock_guard lock(g_label_mutex);
    if (!g_labels.insert(label).second) {
        return fail("a window with the label `" + label + "` already exists");
    }
    return {};
}

bool no_window_left() {
    std::lock_guard lock(g_label_mutex);
    return g_labels.empty();
}

void build_window(const WindowOptions& options) {
    g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
    if (options.init_script) {
        g_autoptr(WebKitUserScript) script = webkit_user_script_new(
            options.init_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
    }
    g_autoptr(WebKitSettings) settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    if (options.allow_popups) {
        // Every window.open then reaches the pop-up handling, which decides, and says
        // so, instead of the engine refusing one without a click unseen.
        webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    }
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_shell->context,
                                "user-content-manager", content, "settings", settings, nullptr));

    GtkWidget* gtk_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(gtk_window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(gtk_window), options.width, options.height);
    gtk_window_set_resizable(GTK_WINDOW(gtk_window), TRUE);

    auto* window = new Window{options.label,
                              gtk_window,
                              WEBKIT_WEB_VIEW(view),
                              false,
                              0,
                              {},
                              0,
                              {},
                              g_next_window_id.fetch_add(1),
                              std::nullopt};
    if (options.status_text) {
        // The bar sits outside the web view, so that no page script can hide or
        // restyle it; the window keeps its size and the view gives up the bar's height.
        window->status = build_status_bar(*options.status_text);
        GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_pack_start(GTK_BOX(column), window->status->box, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(column), view, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(gtk_window), column);
        follow_page_dialogs(*window->status, WEBKIT_WEB_VIEW(view));
    } else {
        gtk_container_add(GTK_CONTAINER(gtk_window), view);
    }
    g_shell->windows.insert_or_assign(options.label, window);
    g_signal_connect(gtk_window, "destroy", G_CALLBACK(on_window_destroy), window);
    g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), window);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window);
    g_signal_connect(view, "print", G_CALLBACK(on_print_requested), nullptr);
    if (options.allow_popups) {
        allow_popups(window);
    }
    watch_responses(WEBKIT_WEB_VIEW(view));

    gtk_widget_show_all(gtk_window);
    gtk_widget_grab_focus(view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page_uri(options).c_str());
}

void settle_pending_scripts(Window* window, uint64_t sent_before_document, const std::string& text,
                            unsigned grace_seconds) {
    auto pending = std::move(window->pending_scripts);
    window->pending_scripts.clear();
    for (auto& script : pending) {
        if (script->settled) {
            continue;
        }
        if (script->document >= sent_before_document) {
            window->pending_scripts.push_back(std::move(script));
        } else if (grace_seconds == 0) {
            script->settle(fail(text));
        } else {
            // A script sent just before the switch may still have run in the new
            // document; its answer is given a moment to arrive.
            auto* later = new std::pair<std::weak_ptr<PendingScript>, std::string>(script, text);
            g_timeout_add_seconds_full(
                G_PRIORITY_DEFAULT, grace_seconds,
                [](gpointer data) -> gboolean {
                    auto* waiting =
                        static_cast<std::pair<std::weak_ptr<PendingScript>, std::string>*>(data);
                    if (auto still = waiting->first.lock()) {
                        still->settle(fail(waiting->second));
                    }
                    return G_SOURCE_REMOVE;
                },
                later,
                [](gpointer data) {
                    delete static_cast<std::pair<std::weak_ptr<PendingScript>, std::string>*>(data);
                });
        }
    }
}

Result<void> create_window(WindowOptions options, std::function<void()> on_reserved) {
    if (auto reserved = reserve_label(options.label); !reserved) {
        return reserved;
    }
    if (on_reserved) {
        on_reserved();
    }
    dispatch([options = std::move(options)] {
        if (g_shell == nullptr) {
            release_label(options.label);
            return;
        }
        build_window(options);
    });
    return {};
}

bool window_exists(std::string_view label) {
    std::lock_guard lock(g_label_mutex);
    return g_labels.contains(label);
}

void request_close(std::string_view label) {
    dispatch([label = std::string(label)] {
        if (Window* window = find_window(label)) {
            gtk_window_close(GTK_WINDOW(window->window));
        }
    });
}

void run_script(std::string label, std::string body) {
    dispatch([label = std::move(label), body = std::move(body)] {
        if (Window* window = find_window(label)) {
            webkit_web_view_call_async_javascript_function(window->view, body.c_str(), -1, nullptr,
                                                           nullptr, nullptr, nullptr, nullptr,
                                                           nullptr);
        }
    });
}

}  // namespace tarvish::shell
