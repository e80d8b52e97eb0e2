// The URL opener, the one shell operation pages may call: the grant check, binding the
// URL, the scope check and the hand-over to the desktop's default application.

#include "opener.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "core/args.h"
#include "core/pattern.h"
#include "core/utf8.h"
#include "windows.h"

namespace tarvish::shell {
namespace {

// Whole-string, case-sensitive equality, unlike the pattern match on URLs below: an entry "main*"
// admits only a window labelled exactly that.
bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::ranges::find(list, item) != list.end();
}

// Looks the window up by label only now, since it may have closed while the call waited; the URL
// then opens without a parent window.
void open_with_desktop(const std::string& label, const std::string& url) {
    Window* window = find_window(label);
    g_autoptr(GError) error = nullptr;
    // The outcome is not reported to the page.
    gtk_show_uri_on_window(window != nullptr ? GTK_WINDOW(window->window) : nullptr, url.c_str(),
                           GDK_CURRENT_TIME, &error);
}

}  // namespace

void handle_open_url(Call& call) {
    const Grant& grant = g_shell->options.grant;
    // All three conditions must hold, and they are tested before the call is moved or queued, so a
    // refused call takes no worker's time.
    if (!contains(grant.operations, call.command) || !contains(grant.windows, call.window_label) ||
        !call.builtin_page) {
        call.responder.reject("Command " + call.command + " not allowed by ACL");
        return;
    }
    // Shared because std::function needs a copyable closure and the refusal after spawn still
    // needs the responder. `call` is moved from here on.
    auto owned = std::make_shared<Call>(std::move(call));
    const uint64_t bytes = args_size(*owned);
    bool queued = spawn(Lane::Interactive, bytes, [owned, scope = grant.open_url_scope] {
        if (auto loaded = load_args(*owned); !loaded) {
            owned->responder.reject(loaded.error());
            return;
        }
        auto url = bind_text(owned->args, "open_url", "url");
        if (!url) {
            owned->responder.reject(url.error());
            return;
        }
        // An empty scope matches nothing, so every URL is refused.
        bool in_scope = std::ranges::any_of(
            scope, [&url](const std::string& pattern) { return pattern_matches(pattern, *url); });
        if (!in_scope) {
            owned->responder.reject("Not allowed to open url " + shortened(*url));
            return;
        }
        // GTK belongs to the main thread, so the worker hands over copies of both strings.
        dispatch(
            [label = owned->window_label, target = *url] { open_with_desktop(label, target); });
        owned->responder.resolve("");
    });
    if (!queued) {
        owned->responder.reject("Not allowed to open url: too many calls are waiting");
    }
}

}  // namespace tarvish::shell
