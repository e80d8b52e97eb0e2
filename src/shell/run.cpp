// The shell's main loop: start-up (GTK, the web context with its extension and page
// scheme, the start-up windows), hand-over onto the main loop, and the end of it.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <system_error>

#include "builtin_scheme.h"
#include "core/embedded.h"
#include "core/fatal.h"
#include "core/try.h"
#include "downloads.h"
#include "shell/shell.h"
#include "windows.h"

namespace tarvish::shell {
namespace {

// The extension sits next to the executable in the build tree, or where the installation
// put it relative to the executable, so an installed tree works under any prefix.
Result<std::string> web_extension_directory() {
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return fail("cannot locate the executable: " + error.message());
    }
    auto exe_dir = exe.parent_path();
    // The last place serves programs one directory below the build tree's top.
    for (const auto& candidate :
         {exe_dir / "webext", (exe_dir / TARVISH_WEBEXT_RELATIVE_DIR).lexically_normal(),
          exe_dir.parent_path() / "webext"}) {
        if (std::filesystem::exists(candidate / "libtarvish_webext.so", error)) {
            return candidate.string();
        }
    }
    return fail("the page bridge extension libtarvish_webext.so was not found");
}

void set_default_icon() {
    const auto* icon = embedded::find(embedded::icons(), "32x32.rgba");
    if (icon == nullptr || icon->raw_size != 32 * 32 * 4) {
        return;
    }
    auto pixels = embedded::contents(*icon);
    if (!pixels) {
        return;
    }
    g_autoptr(GBytes) bytes = g_bytes_new(pixels->data(), pixels->size());
    g_autoptr(GdkPixbuf) pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
    gtk_window_set_default_icon(pixbuf);
}

// Loopback hosts bypass the proxy; every other request, of pages and pop-ups alike,
// goes to it.
void send_outside_through(WebKitWebContext* context, const std::string& proxy) {
    static const char* const kLoopback[] = {"localhost", "127.0.0.0/8", "::1", nullptr};
    WebKitNetworkProxySettings* settings =
        webkit_network_proxy_settings_new(proxy.c_str(), kLoopback);
    webkit_website_data_manager_set_network_proxy_settings(
        webkit_web_context_get_website_data_manager(context), WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
        settings);
    webkit_network_proxy_settings_free(settings);
}

}  // namespace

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

void quit() {
    dispatch([] { gtk_main_quit(); });
}

Result<void> run(AppOptions options) {
    if (!gtk_init_check(nullptr, nullptr)) {
        fatal_exit("Failed to initialize GTK: cannot open the display");
    }
    const std::string extension_dir = TARVISH_TRY(web_extension_directory());
    set_default_icon();

    g_shell = new ShellState{std::move(options), nullptr, {}};
    g_shell->context =
        g_shell->options.ephemeral ? webkit_web_context_new_ephemeral() : webkit_web_context_new();
    if (g_shell->options.outside_proxy) {
        send_outside_through(g_shell->context, *g_shell->options.outside_proxy);
    }
    webkit_web_context_set_web_extensions_directory(g_shell->context, extension_dir.c_str());
    register_builtin_scheme(g_shell->context);
    start_downloads(g_shell->context);

    for (const auto& window : g_shell->options.startup_windows) {
        if (auto reserved = reserve_label(window.label); !reserved) {
            stop_downloads();
            return reserved;
        }
        build_window(window);
    }
    if (no_window_left() && !g_shell->options.keep_running_without_windows) {
        stop_downloads();
        return {};
    }
    gtk_main();
    stop_downloads();
    return {};
}

}  // namespace tarvish::shell
