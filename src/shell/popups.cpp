// Pop-up windows: a Provider page's window.open, the related view it gets without the
// opener's scripts, its title, size and end, and the refusal of every page call from it.
// A link or form aimed at a new window gets such a view too. Each stays hidden until its
// answer turns out to be a page; an answer that is a file is a download of the opener's.

#include "popups.h"

#include <algorithm>
#include <memory>

#include "bridge_protocol.h"
#include "downloads.h"

namespace tarvish::shell {
namespace {

struct Popup {
    // Never a window label: labels cannot hold '#', so no pattern record can be kept
    // under it and the access rule can never admit it, whatever page it shows.
    std::string label;
    uint64_t opener_id = 0;
    std::string opener_title;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool shown = false;
    // Shown only once its answer is a page: a link's, form's or script's new window
    // whose answer is a file is never seen.
    bool hidden = true;
    bool ready = false;    // the engine has said the view may be shown
    bool claimed = false;  // a download of its own has started
};

// Main thread only.
std::vector<std::unique_ptr<Popup>> g_popups;
uint64_t g_next_popup = 1;

// A sign-in page asks for its size; it gets it within the opener's own size, and a
// reasonable one when it asks for none.
constexpr int kDefaultWidth = 500;
constexpr int kDefaultHeight = 600;
constexpr int kMinWidth = 240;
constexpr int kMinHeight = 200;
constexpr int kMaxWidth = 1024;
constexpr int kMaxHeight = 768;
constexpr size_t kMaxTitleHost = 100;

size_t open_popups(uint64_t opener_id) {
    return static_cast<size_t>(std::ranges::count_if(
        g_popups, [opener_id](const auto& popup) { return popup->opener_id == opener_id; }));
}

// The title names the opener's window and the host the engine reports, never the page's
// own title, so that no page can pass itself off as the application.
std::string popup_title(const Popup& popup) {
    std::string title = popup.opener_title + " - sign-in";
    const char* uri = webkit_web_view_get_uri(popup.view);
    if (uri == nullptr) {
        return title;
    }
    g_autoptr(GUri) parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    const char* host = parsed != nullptr ? g_uri_get_host(parsed) : nullptr;
    if (host != nullptr && *host != '\0') {
        std::string shown(host);
        if (shown.size() > kMaxTitleHost) {
            shown = shown.substr(0, kMaxTitleHost) + "...";
        }
        title += " (" + shown + ")";
    }
    return title;
}

void reply(WebKitUserMessage* message, const std::string& text) {
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), sizeof(char));
    // The new reply is floating; sending it takes it.
    webkit_user_message_send_reply(
        message,
        webkit_user_message_new(bridge::kReplyMessage, g_variant_new("(b@ay)", FALSE, bytes)));
}

// The extension gives every top-level document the bridge, a pop-up's too. No command is
// open to a pop-up, so each call is refused here at once, before the registry sees it.
gboolean on_popup_message(WebKitWebView*, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), bridge::kCallMessage) != 0) {
        return FALSE;
    }
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (parameters == nullptr ||
        !g_variant_is_of_type(parameters, G_VARIANT_TYPE(bridge::kCallSignature))) {
        reply(message, "malformed bridge message");
        return TRUE;
    }
    g_autoptr(GVariant) name_variant = g_variant_get_child_value(parameters, 1);
    gsize length = 0;
    const auto* name =
        static_cast<const char*>(g_variant_get_fixed_array(name_variant, &length, sizeof(char)));
    if (length > bridge::kMaxNameBytes) {
        reply(message, "malformed bridge message");
        return TRUE;
    }
    reply(message, "Command " +
                       std::string(name != nullptr ? name : "", name != nullptr ? length : 0) +
                       " not allowed by ACL");
    return TRUE;
}

void on_popup_uri(WebKitWebView*, GParamSpec*, gpointer data) {
    auto* popup = static_cast<Popup*>(data);
    gtk_window_set_title(GTK_WINDOW(popup->window), popup_title(*popup).c_str());
}

void show_popup(Popup* popup) {
    if (popup->shown || popup->hidden || !popup->ready) {
        return;
    }
    WebKitWebView* view = popup->view;
    GdkRectangle asked{};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &asked);
    const int width =
        asked.width > 0 ? std::clamp(asked.width, kMinWidth, kMaxWidth) : kDefaultWidth;
    const int height =
        asked.height > 0 ? std::clamp(asked.height, kMinHeight, kMaxHeight) : kDefaultHeight;
    // The page's position is not taken: the pop-up stays over its opener.
    gtk_window_set_default_size(GTK_WINDOW(popup->window), width, height);
    gtk_window_set_position(GTK_WINDOW(popup->window), GTK_WIN_POS_CENTER_ON_PARENT);
    gtk_widget_show_all(popup->window);
    gtk_widget_grab_focus(GTK_WIDGET(view));
    popup->shown = true;
}

void on_popup_ready(WebKitWebView*, gpointer data) {
    auto* popup = static_cast<Popup*>(data);
    popup->ready = true;
    show_popup(popup);
}

// A new window shows once it holds a page. An answer that is a file never becomes one:
// the download handling hands it to the opener and lets the view go.
void on_hidden_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* popup = static_cast<Popup*>(data);
    if (popup->hidden && event == WEBKIT_LOAD_COMMITTED) {
        popup->hidden = false;
        show_popup(popup);
    }
}

// A hidden view whose answer became a download and that no download has claimed since
// goes after this long, so that it does not hold a place under the pop-up limit.
constexpr guint kUnclaimedSeconds = 60;

Popup* popup_of_window(GtkWidget* window) {
    for (const auto& popup : g_popups) {
        if (popup->window == window) {
            return popup.get();
        }
    }
    return nullptr;
}

// A hidden view whose request failed has nothing to show. An answer that became a
// download fails the view's load too, and the engine may say so before it announces the
// download: that view must stay, since the download goes with it. It goes once its
// download ends, or when none comes.
gboolean on_hidden_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    auto* popup = static_cast<Popup*>(data);
    if (!popup->hidden) {
        return FALSE;
    }
    if (!g_error_matches(error, WEBKIT_POLICY_ERROR,
                         WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)) {
        gtk_widget_destroy(popup->window);
        return FALSE;
    }
    // The reference keeps the pointer from naming another window by the time it fires.
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, kUnclaimedSeconds,
        [](gpointer window) -> gboolean {
            Popup* held = popup_of_window(GTK_WIDGET(window));
            if (held != nullptr && held->hidden && !held->claimed) {
                gtk_widget_destroy(held->window);
            }
            return G_SOURCE_REMOVE;
        },
        g_object_ref(popup->window), g_object_unref);
    return FALSE;
}

// window.close() from the pop-up's page.
void on_popup_close(WebKitWebView*, gpointer data) {
    gtk_widget_destroy(static_cast<Popup*>(data)->window);
}

// A print dialog is modal and would hold the grab against the opener's close button, as
// in the Provider window itself.
gboolean on_popup_print(WebKitWebView*, WebKitPrintOperation*, gpointer) {
    return TRUE;
}

void on_popup_destroy(GtkWidget*, gpointer data) {
    auto* popup = static_cast<Popup*>(data);
    g_signal_handlers_disconnect_by_data(popup->view, popup);
    std::erase_if(g_popups, [popup](const auto& held) { return held.get() == popup; });
}

GtkWidget* on_create(WebKitWebView* opener_view, WebKitNavigationAction* action, gpointer data) {
    auto* opener = static_cast<Window*>(data);
    // The pop-up's own view has no such handler, so a pop-up cannot open further windows.
    const bool scripted =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_OTHER;
    // The engine lets every window.open through to here, the person's click or not. One
    // without a click comes from a script: the Download script's click on an export
    // control, on a page the export may use, or else a page opening windows by itself.
    if (scripted && !webkit_navigation_action_is_user_gesture(action) &&
        !may_hand_over(opener->label, shown_page(opener_view))) {
        show_status(opener->id, {"A window that the page tried to open by itself was blocked. "
                                 "Click the page's own button to open it.",
                                 false, std::nullopt});
        return nullptr;
    }
    if (open_popups(opener->id) >= kMaxPopupsPerWindow) {
        show_status(opener->id, {"A pop-up window was blocked: no more than " +
                                     std::to_string(kMaxPopupsPerWindow) +
                                     " may be open at once. Close one of them and try again.",
                                 false, std::nullopt});
        return nullptr;
    }
    // Same web process, session, settings and injected scripts as the opener, so that
    // cookies, window.opener and postMessage work and printing stays blocked. The engine
    // would run the opener's scripts in the pop-up's pages whatever manager it was given;
    // the Bootstrap stops itself there once told below.
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(opener_view));
    auto popup = std::make_unique<Popup>();
    popup->label = "popup#" + std::to_string(g_next_popup++);
    popup->opener_id = opener->id;
    popup->opener_title = gtk_window_get_title(GTK_WINDOW(opener->window));
    popup->view = view;
    popup->hidden = true;
    popup->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_transient_for(GTK_WINDOW(popup->window), GTK_WINDOW(opener->window));
    gtk_window_set_destroy_with_parent(GTK_WINDOW(popup->window), TRUE);
    gtk_window_set_title(GTK_WINDOW(popup->window), popup_title(*popup).c_str());
    gtk_container_add(GTK_CONTAINER(popup->window), GTK_WIDGET(view));

    // The web-process extension answers the Bootstrap from this: the message reaches the
    // opener's web process while window.open waits, before the pop-up's first page loads.
    webkit_web_view_send_message_to_page(
        opener_view,
        webkit_user_message_new(bridge::kPopupMessage,
                                g_variant_new("(t)", webkit_web_view_get_page_id(view))),
        nullptr, nullptr, nullptr);

    Popup* held = popup.get();
    g_popups.push_back(std::move(popup));
    g_signal_connect(held->window, "destroy", G_CALLBACK(on_popup_destroy), held);
    g_signal_connect(view, "user-message-received", G_CALLBACK(on_popup_message), held);
    g_signal_connect(view, "notify::uri", G_CALLBACK(on_popup_uri), held);
    g_signal_connect(view, "ready-to-show", G_CALLBACK(on_popup_ready), held);
    g_signal_connect(view, "close", G_CALLBACK(on_popup_close), held);
    g_signal_connect(view, "print", G_CALLBACK(on_popup_print), held);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_hidden_load), held);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_hidden_failed), held);
    // A file the pop-up's page asks for is a download, as in the opener.
    watch_responses(view);
    return GTK_WIDGET(view);
}

}  // namespace

void allow_popups(Window* opener) {
    // Disconnected with the window's other handlers when it is destroyed.
    g_signal_connect(opener->view, "create", G_CALLBACK(on_create), opener);
}

Window* opener_of_popup(WebKitWebView* view) {
    for (const auto& popup : g_popups) {
        if (popup->view == view) {
            return find_window_instance(popup->opener_id);
        }
    }
    return nullptr;
}

void download_began(WebKitWebView* view) {
    for (const auto& popup : g_popups) {
        if (popup->view == view) {
            popup->claimed = true;
        }
    }
}

void download_left(WebKitWebView* view) {
    for (const auto& popup : g_popups) {
        if (popup->view == view && popup->hidden) {
            // Not while the engine is still telling of the download.
            GtkWidget* window = GTK_WIDGET(g_object_ref(popup->window));
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer data) -> gboolean {
                    gtk_widget_destroy(GTK_WIDGET(data));
                    return G_SOURCE_REMOVE;
                },
                window, g_object_unref);
            return;
        }
    }
}

std::vector<PopupInfo> popups_of(uint64_t opener_id) {
    std::vector<PopupInfo> out;
    for (const auto& popup : g_popups) {
        if (popup->opener_id == opener_id) {
            const char* uri = webkit_web_view_get_uri(popup->view);
            out.push_back({popup->label, gtk_window_get_title(GTK_WINDOW(popup->window)),
                           uri != nullptr ? uri : "", popup->shown});
        }
    }
    return out;
}

}  // namespace tarvish::shell
