/*
 * Runs a GTK application whose windows each hold a WebKit view, and carries calls from the pages
 * to native code and the answers back. `run` sets up `g_shell` and enters the GTK loop; the
 * windows and their state belong to that main thread, and requests made elsewhere reach it through
 * `dispatch`. A page's message arrives in `on_user_message`, becomes a `Call` with its arguments
 * still unread, and goes through `deliver` to the URL opener or the application's handler;
 * `load_args` fetches the arguments later, and the `Responder` carries one answer back. Window
 * labels are kept apart under a mutex, because a label is reserved before its window is built and
 * freed after the window is gone.
 */
#include "shell/shell.h"

#include <fcntl.h>
#include <gdk/gdkx.h>
#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "bridge_protocol.h"
#include "core/embedded.h"
#include "core/fatal.h"
#include "core/pattern.h"
#include "core/utf8.h"
#include "shell/builtin_pages.h"

// Xlib defines Status as a macro, which would shadow ours.
#undef Status

namespace tarvish::shell {

// Where a call's arguments wait until `load_args` turns them into a payload: in a descriptor when
// `fd` is 0 or more, otherwise in `inline_bytes`. Both lengths are what the sender claimed and are
// compared with the real size only in `load_args`.
struct ArgsSource {
    CallArgs::Kind kind = CallArgs::Kind::Json;
    // How much of the payload, from its start, is JSON text. With 10 bytes of JSON followed by 20
    // of data this is 10 and `length` is 30; for raw bytes it is 0.
    uint64_t json_length = 0;
    uint64_t length = 0;               // the JSON text and the bytes after it
    GVariant* inline_bytes = nullptr;  // owned reference
    int fd = -1;

    ArgsSource() = default;
    // Not copyable, since two copies would each drop the same variant reference and close the same
    // descriptor.
    ArgsSource(const ArgsSource&) = delete;
    ArgsSource& operator=(const ArgsSource&) = delete;
    ~ArgsSource() {
        if (inline_bytes != nullptr) {
            g_variant_unref(inline_bytes);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Shared by the copies of a `Responder` and by a reply that is still queued, so the message stays
// alive until the last of them lets go.
struct Responder::State {
    WebKitUserMessage* message = nullptr;  // owned reference, released on the main thread
    // Whoever flips this first gives the answer; it is atomic because a worker and the main thread
    // may both try.
    std::atomic<bool> settled{false};

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (message != nullptr) {
            WebKitUserMessage* owned = message;
            // The last holder may be a worker thread, so the unref is queued. Only the raw pointer
            // is captured, as the state itself is already being destroyed.
            dispatch([owned] { g_object_unref(owned); });
        }
    }
};

namespace {

template <class T>
struct GObjectUnref {
    void operator()(T* object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct GVariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};

// Gives the answer at most once: the atomic exchange lets the first caller through, and later
// calls do nothing. A null state, as in a `Responder` that was moved from, is ignored too.
void settle(const std::shared_ptr<Responder::State>& state, bool ok, std::string text) {
    if (!state || state->settled.exchange(true)) {
        return;
    }
    // The reply is built and serialised on the settling thread around the text itself,
    // so the main loop only hands it over, whatever its size.
    auto* owned = new std::string(std::move(text));
    // The variant points into the string without copying it, and the callback deletes the string
    // with the last reference. TRUE skips the check for normal form, which any array of bytes
    // passes.
    GVariant* bytes = g_variant_new_from_data(
        G_VARIANT_TYPE_BYTESTRING, owned->data(), owned->size(), TRUE,
        [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
    // `g_variant_new` returns a floating reference, so it is sunk into one this pointer owns. A
    // `shared_ptr` is used because `std::function` needs a closure that can be copied.
    std::shared_ptr<GVariant> parameters(
        g_variant_ref_sink(g_variant_new("(b@ay)", ok ? TRUE : FALSE, bytes)), GVariantUnref());
    // The new tuple is still a tree of children; asking for its data flattens it here and not
    // later in the main loop.
    g_variant_get_data(parameters.get());
    dispatch([state, parameters] {
        if (state->message == nullptr) {
            return;
        }
        WebKitUserMessage* reply = webkit_user_message_new(bridge::kReplyMessage, parameters.get());
        webkit_user_message_send_reply(state->message, reply);
    });
}

// ---------------------------------------------------------------------------------
// Labels: reserved from any thread when a creation is asked for, released on the main
// thread once the window is gone.

std::mutex g_label_mutex;
// The labels of windows that are open or about to open, guarded by `g_label_mutex`. It can hold a
// label that `g_shell->windows` does not have yet, while the build is still queued.
std::set<std::string, std::less<>> g_labels;

// Compares against ASCII ranges, so the result does not depend on the locale and the bytes of any
// non-ASCII character are refused. For example `main:2` passes, while `my window` fails on the
// space.
bool label_is_valid(std::string_view label) {
    if (label.empty()) {
        return false;
    }
    return std::ranges::all_of(label, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '/' || c == ':' || c == '_';
    });
}

Status reserve_label(const std::string& label) {
    if (!label_is_valid(label)) {
        return fail("invalid window label `" + label +
                    "`: a label may hold only letters, digits, '-', '/', ':' and '_'");
    }
    std::lock_guard lock(g_label_mutex);
    // The test and the insertion are one step under the lock, so two threads asking for the same
    // label cannot both get it.
    if (!g_labels.insert(label).second) {
        return fail("a window with the label `" + label + "` already exists");
    }
    return {};
}

// Returns true when no label is left, that is no window open or about to open.
bool release_label(std::string_view label) {
    std::lock_guard lock(g_label_mutex);
    if (auto it = g_labels.find(label); it != g_labels.end()) {
        g_labels.erase(it);
    }
    return g_labels.empty();
}

// ---------------------------------------------------------------------------------
// Main-thread state.

struct PendingScript {
    std::function<void(Result<std::string>)> done;
    // How many documents the window had committed when the script was sent.
    uint64_t document = 0;
    bool settled = false;

    // The engine's answer, a page change and the closing of the window may all try to settle one
    // script; the first wins. The flag is set before `done` runs, so a nested attempt finds it
    // settled. There is no lock, so this must stay on the main thread.
    void settle(Result<std::string> outcome) {
        if (!settled) {
            settled = true;
            done(std::move(outcome));
        }
    }
};

// The pointers are borrowed: the widgets belong to the GTK window that contains them and go with
// it.
struct StatusBar {
    GtkWidget* box = nullptr;
    GtkLabel* label = nullptr;
    GtkProgressBar* progress = nullptr;
};

// The main thread's record of one open window. `build_window` allocates it and passes it to the
// signal handlers as their data; `on_window_destroy` takes it back and frees it.
struct Window {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool loading = false;
    // Zero means that no load has ended yet, which `query_window` and `wait_loaded` treat as still
    // loading even before the engine reports a start.
    uint64_t loads_finished = 0;
    // Callbacks from `wait_loaded`, run once at the next finished load, or with an error if the
    // window closes first.
    std::vector<std::function<void(Status)>> load_waiters;
    uint64_t documents_committed = 0;
    // Scripts run by `evaluate_script` that have not answered yet. The engine never
    // answers a script whose document was replaced while it ran, so a script sent to an
    // earlier document that is still unanswered once the next one has loaded settles
    // with an error, as every script does when the window goes.
    std::vector<std::shared_ptr<PendingScript>> pending_scripts;
    uint64_t id = 0;
    std::optional<StatusBar> status;
};

// Fails the unanswered scripts sent while fewer than `sent_before_document` documents were
// committed, at once or after the grace period, and keeps the others. With a limit of 2, a script
// that recorded 1 is failed and one that recorded 2 stays.
void settle_pending_scripts(Window* window, uint64_t sent_before_document, const std::string& text,
                            unsigned grace_seconds) {
    // The list is taken out whole and refilled with the scripts to keep, so it is not changed
    // while being walked.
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
                    auto* waiting = static_cast<std::pair<std::weak_ptr<PendingScript>, std::string>*>(data);
                    if (auto still = waiting->first.lock()) {
                        still->settle(fail(waiting->second));
                    }
                    // The source is removed after one run, and its destroy callback then deletes
                    // the pair.
                    return G_SOURCE_REMOVE;
                },
                later,
                [](gpointer data) {
                    delete static_cast<std::pair<std::weak_ptr<PendingScript>, std::string>*>(data);
                });
        }
    }
}

// Window instance numbers; a new window never takes an earlier one's number, so that
// news for a closed window cannot reach its replacement.
std::atomic<uint64_t> g_next_window_id{1};

struct ShellState {
    AppOptions options;
    WebKitWebContext* context = nullptr;
    std::map<std::string, Window*, std::less<>> windows;
};

// Null until `run` creates it, so the lookups below check for that and then find no window.
ShellState* g_shell = nullptr;

// Finds one particular window and not whichever now bears its label. The map is keyed by label, so
// this is a linear search.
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

// Main thread only, as the map has no lock; other threads can ask `window_exists`. The returned
// pointer is good only until the window is destroyed, so it should not be kept across a return to
// the main loop.
Window* find_window(std::string_view label) {
    if (g_shell == nullptr) {
        return nullptr;
    }
    auto it = g_shell->windows.find(label);
    return it == g_shell->windows.end() ? nullptr : it->second;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::ranges::find(list, item) != list.end();
}

// ---------------------------------------------------------------------------------
// The URL opener, the one shell operation pages may call.

Result<std::string> url_argument(const CallArgs& args) {
    const std::string prefix = "invalid args `url` for command `open_url`: ";
    if (args.kind == CallArgs::Kind::RawBytes) {
        return fail(prefix +
                    "command open_url expected a value for key url but the IPC call used a "
                    "bytes payload");
    }
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next test
    // catches.
    auto json = nlohmann::json::parse(args.json_text(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return fail(prefix + "the arguments are not a JSON object");
    }
    auto it = json.find("url");
    if (it == json.end()) {
        return fail(prefix + "command open_url missing required key url");
    }
    if (!it->is_string()) {
        return fail(prefix + "invalid type: expected a string");
    }
    return it->get<std::string>();
}

void open_with_desktop(const std::string& label, const std::string& url) {
    // The window is looked up again because it may have closed since the page made the call; the
    // URL then opens without a parent window.
    Window* window = find_window(label);
    GError* error = nullptr;
    gtk_show_uri_on_window(window != nullptr ? GTK_WINDOW(window->window) : nullptr, url.c_str(),
                           GDK_CURRENT_TIME, &error);
    // The outcome is not reported to the page.
    g_clear_error(&error);
}

// Checks the right to call on the main thread, then leaves fetching the arguments and matching the
// URL to a worker. The call is moved from, so `deliver` must not touch it afterwards.
void handle_open_url(Call& call) {
    const Grant& grant = g_shell->options.grant;
    // All three must hold: the operation is granted, the window's label is granted, and the page
    // is one of the built-in pages.
    if (!contains(grant.operations, call.command) || !contains(grant.windows, call.window_label) ||
        !call.builtin_page) {
        call.responder.reject("Command " + call.command + " not allowed by ACL");
        return;
    }
    // Shared, so that the call is still at hand here to be rejected if the worker queue refuses
    // the task.
    auto owned = std::make_shared<Call>(std::move(call));
    const uint64_t bytes = args_size(*owned);
    // The scope is copied into the task so that the worker does not read `g_shell`.
    bool queued = spawn(Lane::Interactive, bytes, [owned, scope = grant.open_url_scope] {
        if (auto loaded = load_args(*owned); !loaded) {
            owned->responder.reject(loaded.error());
            return;
        }
        auto url = url_argument(owned->args);
        if (!url) {
            owned->responder.reject(url.error());
            return;
        }
        // One matching pattern is enough; an empty scope matches nothing, so each URL is then
        // refused.
        bool in_scope = std::ranges::any_of(
            scope, [&url](const std::string& pattern) { return pattern_matches(pattern, *url); });
        if (!in_scope) {
            owned->responder.reject("Not allowed to open url " + shortened(*url));
            return;
        }
        // GTK must be used on the main thread, so the opening is queued back there. The page gets
        // its empty answer without waiting for it.
        dispatch(
            [label = owned->window_label, target = *url] { open_with_desktop(label, target); });
        owned->responder.resolve("");
    });
    if (!queued) {
        owned->responder.reject("Not allowed to open url: too many calls are waiting");
    }
}

// ---------------------------------------------------------------------------------
// Page calls.

void deliver(Call& call) {
    // The opener is tested first, so the application's handler does not see this command.
    if (call.command == kOpenUrlOperation) {
        handle_open_url(call);
        return;
    }
    // Copied before the handler runs, because the handler may move the call away. One that returns
    // false must leave the responder in place, or the rejection below reaches nobody.
    std::string name = call.command;
    if (g_shell->options.command_handler && g_shell->options.command_handler(call)) {
        return;
    }
    call.responder.reject("Command " + name + " not found");
}

// The window is the one whose view received the message; the page URL is the one the
// engine reports for the top-level frame. Only the payload comes from the page, and
// it stays untouched here: a worker maps or copies it.
gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto* window = static_cast<Window*>(data);
    // FALSE leaves a message of another name to other handlers; TRUE, also returned after a
    // rejection, tells WebKit that this one was taken and may be answered later.
    if (g_strcmp0(webkit_user_message_get_name(message), bridge::kCallMessage) != 0) {
        return FALSE;
    }
    auto state = std::make_shared<Responder::State>();
    // The answer may be sent long after this handler returns, so the message is kept with a
    // reference of its own.
    state->message = WEBKIT_USER_MESSAGE(g_object_ref(message));
    Responder responder(state);

    GVariant* parameters = webkit_user_message_get_parameters(message);
    // `g_variant_get` requires a value that fits its format string, so the type is checked first.
    // The format used below and `kCallSignature` must be changed together.
    if (parameters == nullptr ||
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE(bridge::kCallSignature))) {
        responder.reject("malformed bridge message");
        return TRUE;
    }
    guint32 flags = 0;
    GVariant* name_variant = nullptr;
    const char* frame_uri = nullptr;
    guint64 json_length = 0;
    guint64 bytes_length = 0;
    auto source = std::make_shared<ArgsSource>();
    // Each `@ay` hands over a new reference: the name is released below and the inline bytes pass
    // to `source`. `&s` only borrows the frame URL from the message, so it is copied into the
    // call.
    g_variant_get(parameters, "(u@ay&stt@ay)", &flags, &name_variant, &frame_uri, &json_length,
                  &bytes_length, &source->inline_bytes);
    gsize name_length = 0;
    const auto* name = static_cast<const char*>(
        g_variant_get_fixed_array(name_variant, &name_length, sizeof(char)));
    std::string command(name != nullptr ? name : "", name != nullptr ? name_length : 0);
    g_variant_unref(name_variant);
    // The second test is written as a subtraction so that it cannot overflow itself: with 10 bytes
    // of data, a JSON length above UINT64_MAX - 10 would make the sum wrap round to a small
    // number.
    if (command.size() > bridge::kMaxNameBytes || json_length > UINT64_MAX - bytes_length) {
        responder.reject("malformed bridge message");
        return TRUE;
    }
    // If both flags are set, raw bytes win.
    source->kind = (flags & bridge::kFlagBytes) != 0       ? CallArgs::Kind::RawBytes
                   : (flags & bridge::kFlagDataBytes) != 0 ? CallArgs::Kind::JsonWithBytes
                                                           : CallArgs::Kind::Json;
    source->json_length = source->kind == CallArgs::Kind::RawBytes ? 0 : json_length;
    source->length = json_length + bytes_length;
    if ((flags & bridge::kFlagMemfd) != 0) {
        GUnixFDList* fds = webkit_user_message_get_fd_list(message);
        GError* error = nullptr;
        // `g_unix_fd_list_get` returns a duplicate, which `source` owns and closes. With no list
        // or on an error it stays -1, and the call is rejected.
        source->fd = fds != nullptr ? g_unix_fd_list_get(fds, 0, &error) : -1;
        g_clear_error(&error);
        if (source->fd < 0) {
            responder.reject("malformed bridge message");
            return TRUE;
        }
    }

    Call call;
    call.command = std::move(command);
    call.window_label = window->label;
    call.window_id = window->id;
    call.page_url = frame_uri;
    call.builtin_page = is_builtin_url(call.page_url);
    call.responder = std::move(responder);
    call.source = std::move(source);
    deliver(call);
    return TRUE;
}

// A print dialog is modal, and GTK ignores a close request to any other window while a
// modal dialog holds the grab: a page calling print() again and again could keep its
// window open against the person's wish. No page of this application needs printing.
gboolean on_print_requested(WebKitWebView*, WebKitPrintOperation*, gpointer) {
    return TRUE;
}

// Follows a document from start to finish. The commit counter must rise before the finish is
// handled, since it separates scripts sent to the earlier document from those sent to the present
// one.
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
        // The waiters are moved out first, so one that registers again waits for a later load and
        // does not disturb this loop.
        auto waiters = std::move(window->load_waiters);
        window->load_waiters.clear();
        for (auto& waiter : waiters) {
            waiter({});
        }
    }
}

// Takes the record back from GTK and frees it on return. It leaves the map before any callback
// runs, so a lookup made by a callback no longer finds the window.
void on_window_destroy(GtkWidget*, gpointer data) {
    std::unique_ptr<Window> window(static_cast<Window*>(data));
    // The view's handlers hold a pointer to this record, so they are disconnected before it is
    // freed.
    g_signal_handlers_disconnect_by_data(window->view, window.get());
    g_shell->windows.erase(window->label);
    // UINT64_MAX is above each recorded document number, so no script is kept, and a grace of 0
    // fails them at once.
    settle_pending_scripts(window.get(), UINT64_MAX, "the window `" + window->label + "` was closed", 0);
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
    // A label reserved for a window not yet built also counts, so closing the last visible window
    // does not quit while another is on its way.
    bool none_left = release_label(window->label);
    if (none_left && !g_shell->options.keep_running_without_windows) {
        gtk_main_quit();
    }
}

// Accepts a built-in path with or without its leading slash: `/index.html` and `index.html` both
// give the origin followed by `/index.html`.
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

// The selectors depend on the widget name given in `build_status_bar` and on the `error` class
// that `apply_status` adds and removes.
constexpr const char* kStatusBarCss =
    "#tarvish-status { background-color: #e8f5e9; color: #333333; }\n"
    "#tarvish-status.error { background-color: #ffebee; }\n";

StatusBar build_status_bar(const std::string& text) {
    StatusBar bar;
    bar.box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_name(bar.box, "tarvish-status");
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kStatusBarCss, -1, nullptr);
    // The provider is attached to this box's own style context and not to the whole screen. The
    // context keeps its own reference, so ours can be dropped.
    gtk_style_context_add_provider(gtk_widget_get_style_context(bar.box),
                                   GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    bar.label = GTK_LABEL(gtk_label_new(nullptr));
    // The text is shown as it is, so characters such as `<` and `&` need no escaping.
    gtk_label_set_use_markup(bar.label, FALSE);
    gtk_label_set_single_line_mode(bar.label, TRUE);
    gtk_label_set_ellipsize(bar.label, PANGO_ELLIPSIZE_END);
    gtk_label_set_xalign(bar.label, 0.0F);
    gtk_label_set_text(bar.label, text.c_str());
    gtk_widget_set_hexpand(GTK_WIDGET(bar.label), TRUE);
    gtk_widget_set_margin_start(GTK_WIDGET(bar.label), 12);
    gtk_widget_set_margin_top(GTK_WIDGET(bar.label), 8);
    gtk_widget_set_margin_bottom(GTK_WIDGET(bar.label), 8);

    bar.progress = GTK_PROGRESS_BAR(gtk_progress_bar_new());
    gtk_widget_set_size_request(GTK_WIDGET(bar.progress), 240, -1);
    gtk_widget_set_valign(GTK_WIDGET(bar.progress), GTK_ALIGN_CENTER);
    gtk_widget_set_margin_end(GTK_WIDGET(bar.progress), 12);
    // Without this, `gtk_widget_show_all` in `build_window` would show the progress bar before any
    // update has given it a value.
    gtk_widget_set_no_show_all(GTK_WIDGET(bar.progress), TRUE);

    gtk_box_pack_start(GTK_BOX(bar.box), GTK_WIDGET(bar.label), TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(bar.box), GTK_WIDGET(bar.progress), FALSE, FALSE, 0);
    return bar;
}

// Replaces the whole state of the bar: an update without an error clears the red background, and
// one without progress hides the progress bar.
void apply_status(StatusBar& bar, const StatusUpdate& update) {
    gtk_label_set_text(bar.label, update.text.c_str());
    GtkStyleContext* style = gtk_widget_get_style_context(bar.box);
    if (update.error) {
        gtk_style_context_add_class(style, "error");
    } else {
        gtk_style_context_remove_class(style, "error");
    }
    if (update.progress) {
        // A fraction outside the range is pulled to its nearest end, so 1.4 shows as full.
        gtk_progress_bar_set_fraction(bar.progress, std::clamp(*update.progress, 0.0, 1.0));
        gtk_widget_show(GTK_WIDGET(bar.progress));
    } else {
        gtk_widget_hide(GTK_WIDGET(bar.progress));
    }
}

// Main thread; the label is already reserved.
void build_window(const WindowOptions& options) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (options.init_script) {
        // The script runs before the page's own scripts and in the top frame only; the two null
        // lists mean that no URL is excluded.
        WebKitUserScript* script = webkit_user_script_new(
            options.init_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_shell->context,
                                "user-content-manager", content, "settings", settings, nullptr));
    // The view holds its own references to both objects, so the local ones are dropped here.
    g_object_unref(content);
    g_object_unref(settings);

    GtkWidget* gtk_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(gtk_window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(gtk_window), options.width, options.height);
    gtk_window_set_resizable(GTK_WINDOW(gtk_window), TRUE);

    // The values are given by position and must follow the order of the fields in `Window`. From
    // here on the record is freed by `on_window_destroy`.
    auto* window = new Window{options.label, gtk_window, WEBKIT_WEB_VIEW(view), false, 0, {},
                              0, {}, g_next_window_id.fetch_add(1), std::nullopt};
    if (options.status_text) {
        // The bar sits outside the web view, so that no page script can hide or
        // restyle it; the window keeps its size and the view gives up the bar's height.
        window->status = build_status_bar(*options.status_text);
        GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_pack_start(GTK_BOX(column), window->status->box, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(column), view, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(gtk_window), column);
    } else {
        gtk_container_add(GTK_CONTAINER(gtk_window), view);
    }
    // The record is stored and the signals connected before the load begins, so that no load event
    // or page message is missed.
    g_shell->windows.insert_or_assign(options.label, window);
    g_signal_connect(gtk_window, "destroy", G_CALLBACK(on_window_destroy), window);
    g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), window);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window);
    g_signal_connect(view, "print", G_CALLBACK(on_print_requested), nullptr);

    gtk_widget_show_all(gtk_window);
    gtk_widget_grab_focus(view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page_uri(options).c_str());
}

void on_builtin_request(WebKitURISchemeRequest* request, gpointer) {
    // Answers a request for the built-in scheme from `answer_builtin_request`; a path it does not
    // know ends as a not-found error.
    auto answer = answer_builtin_request(webkit_uri_scheme_request_get_path(request));
    if (!answer) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* body = new std::string(std::move(answer->body));
    // The bytes refer to the string without a copy and delete it with their last reference, which
    // the stream may hold after this function has returned.
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
        body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The extension sits next to the executable in the build tree, or where the installation
// put it relative to the executable, so an installed tree works under any prefix.
Result<std::string> web_extension_directory() {
    std::error_code error;
    // The link gives the real place of the executable, whatever the working directory or the name
    // it was started by.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return fail("cannot locate the executable: " + error.message());
    }
    auto exe_dir = exe.parent_path();
    // The last place serves programs one directory below the build tree's top.
    for (const auto& candidate :
         {exe_dir / "webext", (exe_dir / TARVISH_WEBEXT_RELATIVE_DIR).lexically_normal(),
          exe_dir.parent_path() / "webext"}) {
        // An error while looking counts as absent, so the search goes on to the next place.
        if (std::filesystem::exists(candidate / "libtarvish_webext.so", error)) {
            return candidate.string();
        }
    }
    return fail("the page bridge extension libtarvish_webext.so was not found");
}

void set_default_icon() {
    const auto* icon = embedded::find(embedded::icons(), "32x32.rgba");
    // The pixbuf below is described as 32 rows of 128 bytes, so the icon must be exactly 4096
    // bytes. Without a fitting icon the windows simply have no default one.
    if (icon == nullptr || icon->raw_size != 32 * 32 * 4) {
        return;
    }
    auto pixels = embedded::contents(*icon);
    if (!pixels) {
        return;
    }
    GBytes* bytes = g_bytes_new(pixels->data(), pixels->size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
}

}  // namespace

// -------------------------------------------------------------------------------------

Responder::Responder(std::shared_ptr<State> state) : m_state(std::move(state)) {}
Responder::~Responder() = default;
void Responder::resolve(std::string text) {
    settle(m_state, true, std::move(text));
}
void Responder::reject(std::string text) {
    settle(m_state, false, std::move(text));
}

// Runs `fn` later on the main loop and may be called from any thread. It does not run `fn` at once
// even when called on the main thread, so callers cannot count on its effects when it returns.
void dispatch(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Works before and after `load_args`: first the length the sender claimed, then the size of the
// payload itself.
uint64_t args_size(const Call& call) {
    return call.source ? call.source->length : call.args.payload.view().size();
}

// Copies or maps the arguments into `call.args`, checking the claimed length against the real one.
// It is meant for a worker, as either may take time. The source is taken from the call, so a
// second call returns success without doing anything, and the descriptor is closed on return.
Status load_args(Call& call) {
    std::shared_ptr<ArgsSource> source = std::move(call.source);
    call.source.reset();
    if (!source) {
        return {};
    }
    call.args.kind = source->kind;
    call.args.json_length = static_cast<size_t>(source->json_length);
    if (source->fd < 0) {
        gsize size = 0;
        const void* data = g_variant_get_fixed_array(source->inline_bytes, &size, sizeof(char));
        // An equal size also keeps `json_length` within the payload, because `length` was computed
        // as the JSON length plus the length of the bytes.
        if (size != source->length) {
            return fail("malformed bridge message");
        }
        call.args.payload =
            Payload(size == 0 ? std::string() : std::string(static_cast<const char*>(data), size));
        return {};
    }
    // The sender could otherwise shrink or rewrite the file while it is being read.
    constexpr int kRequiredSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;
    int seals = ::fcntl(source->fd, F_GET_SEALS);
    // A descriptor that does not support seals gives -1 and is refused here as well.
    if (seals < 0 || (seals & kRequiredSeals) != kRequiredSeals) {
        return fail("malformed bridge message: the payload is not sealed");
    }
    struct stat info {};
    if (::fstat(source->fd, &info) != 0 || info.st_size < 0 ||
        static_cast<uint64_t>(info.st_size) != source->length) {
        return fail("malformed bridge message: the payload has the wrong size");
    }
    // `mmap` refuses a length of zero, so an empty payload is made without it.
    if (source->length == 0) {
        call.args.payload = Payload(std::string());
        return {};
    }
    auto size = static_cast<size_t>(source->length);
    // The pages are mapped at once rather than one fault at a time as binding or
    // sending reads them.
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, source->fd, 0);
    if (address == MAP_FAILED) {
        return fail(std::string("unable to map the call's arguments: ") +
                    std::system_category().message(errno));
    }
    // The mapping outlives the descriptor, which is closed when `source` goes out of scope.
    call.args.payload = Payload::mapped(address, size);
    return {};
}

// May be called from any thread. A bad or taken label is reported at once; success means only that
// the label is reserved and the building queued.
Status create_window(WindowOptions options, std::function<void()> on_reserved) {
    if (auto reserved = reserve_label(options.label); !reserved) {
        return reserved;
    }
    if (on_reserved) {
        // Runs on the caller's thread before the build is queued, so whatever it records is in
        // place before the new window can send a call.
        on_reserved();
    }
    dispatch([options = std::move(options)] {
        if (g_shell == nullptr) {
            // With no shell there will be no window to free the label, so it is given back here.
            release_label(options.label);
            return;
        }
        build_window(options);
    });
    return {};
}

// Addresses the window by its number, so an update that arrives after the window closed is
// dropped, even if another window has taken the label.
void show_status(uint64_t window_id, StatusUpdate update) {
    dispatch([window_id, update = std::move(update)] {
        Window* window = find_window_instance(window_id);
        if (window != nullptr && window->status) {
            apply_status(*window->status, update);
        }
    });
}

std::string format_size(uint64_t bytes) {
    // GLib counts in powers of 1000 here, so 1500000 gives about 1.5 MB. The returned
    // `std::string` is made before `g_autofree` frees the buffer.
    g_autofree char* text = g_format_size(bytes);
    return text;
}

// True from the moment the label is reserved, so possibly before the window can be found on the
// main thread.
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

void quit() {
    dispatch([] { gtk_main_quit(); });
}

// Must be called on the thread that is to be the GTK main thread. It returns when the loop ends,
// or earlier if the extension is not found, a startup label is refused or there is nothing to run
// for.
Status run(AppOptions options) {
    if (!gtk_init_check(nullptr, nullptr)) {
        fatal_exit("Failed to initialize GTK: cannot open the display");
    }
    auto extension_dir = web_extension_directory();
    if (!extension_dir) {
        return fail(extension_dir.error());
    }
    set_default_icon();

    g_shell = new ShellState{std::move(options), nullptr, {}};
    g_shell->context = webkit_web_context_new();
    // Set before any view exists, because WebKit looks for extensions when it starts a web
    // process.
    webkit_web_context_set_web_extensions_directory(g_shell->context, extension_dir->c_str());
    webkit_web_context_register_uri_scheme(g_shell->context, std::string(kBuiltinScheme).c_str(),
                                           on_builtin_request, nullptr, nullptr);

    for (const auto& window : g_shell->options.startup_windows) {
        if (auto reserved = reserve_label(window.label); !reserved) {
            return reserved;
        }
        build_window(window);
    }
    bool idle = false;
    {
        std::lock_guard lock(g_label_mutex);
        // The labels are asked and not the window map, since another thread may have reserved a
        // window whose build is still waiting for the loop.
        idle = g_labels.empty();
    }
    if (idle && !g_shell->options.keep_running_without_windows) {
        return {};
    }
    gtk_main();
    return {};
}

// -------------------------------------------------------------------------------------

void query_window(std::string label, std::function<void(Result<WindowInfo>)> done) {
    dispatch([label = std::move(label), done = std::move(done)] {
        Window* window = find_window(label);
        if (window == nullptr) {
            done(fail("no window labelled `" + label + "`"));
            return;
        }
        WindowInfo info;
        info.title = gtk_window_get_title(GTK_WINDOW(window->window));
        GdkWindow* gdk_window = gtk_widget_get_window(window->window);
        // The X11 id is filled in only when the window has a GDK window and the display is X11.
        if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) {
            info.x11_id = gdk_x11_window_get_xid(gdk_window);
        }
        gtk_window_get_size(GTK_WINDOW(window->window), &info.width, &info.height);
        const char* uri = webkit_web_view_get_uri(window->view);
        info.uri = uri != nullptr ? uri : "";
        info.zoom = webkit_web_view_get_zoom_level(window->view);
        info.loading = window->loading || window->loads_finished == 0;
        done(std::move(info));
    });
}

// Runs `body` as the body of an async function, so it may use `await` and `return`, and gives
// `done` the result as JSON text on the main thread.
void evaluate_script(std::string label, std::string body,
                     std::function<void(Result<std::string>)> done) {
    dispatch([label = std::move(label), body = std::move(body), done = std::move(done)] {
        Window* window = find_window(label);
        if (window == nullptr) {
            done(fail("no window labelled `" + label + "`"));
            return;
        }
        // Settled scripts are dropped here, so the list does not keep growing while one document
        // stays open.
        std::erase_if(window->pending_scripts, [](const auto& script) { return script->settled; });
        auto pending = std::make_shared<PendingScript>(PendingScript{done, window->documents_committed});
        window->pending_scripts.push_back(pending);
        webkit_web_view_call_async_javascript_function(
            window->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes over the heap-allocated pointer made for this callback, so it is freed on
                // each way out.
                std::unique_ptr<std::shared_ptr<PendingScript>> script(
                    static_cast<std::shared_ptr<PendingScript>*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), result, &error);
                if (value == nullptr) {
                    std::string text = error != nullptr ? error->message : "script failed";
                    g_clear_error(&error);
                    (*script)->settle(fail(text));
                    return;
                }
                // JSON has no `undefined`, so that, like a value that cannot be written as JSON,
                // is reported as `null`.
                char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
                std::string text = json != nullptr ? json : "null";
                g_free(json);
                g_object_unref(value);
                (*script)->settle(std::move(text));
            },
            new std::shared_ptr<PendingScript>(pending));
    });
}

// Calls `done` in two stages: the engine's finished load comes first, then a script that waits
// until the document itself is complete.
void wait_loaded(std::string label, std::function<void(Status)> done) {
    // The engine may report the load finished while deferred scripts are still to run,
    // so the document's own load event is awaited as well.
    auto then_document_complete = [label, done](Status status) {
        if (!status) {
            done(status);
            return;
        }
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
        // A new window is not yet marked as loading, so `loads_finished` is tested too; otherwise
        // a call made before its first load starts would return too early.
        if (!window->loading && window->loads_finished > 0) {
            then_document_complete({});
            return;
        }
        window->load_waiters.push_back(then_document_complete);
    });
}

}  // namespace tarvish::shell
