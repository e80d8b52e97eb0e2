// A bare WebKitGTK window of the same size on a small page, ending once the page has
// loaded: the reference for the application's start-up.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

// Quits the main loop whether or not the script succeeded. On failure value is null and error is
// set, so each is released only if present.
void on_finished(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    g_clear_error(&error);
    if (value != nullptr) {
        g_object_unref(value);
    }
    gtk_main_quit();
}

// The signal fires for several stages of a load; only the last one counts. The script's round trip
// then delays the end until the page has answered.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED) {
        webkit_web_view_evaluate_javascript(view, "document.readyState", -1, nullptr, nullptr,
                                            nullptr, on_finished, nullptr);
    }
}

}  // namespace

int main() {
    if (!gtk_init_check(nullptr, nullptr)) {
        return 1;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 640);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    // Connected before the load begins, so no stage is missed.
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><title>bare</title><p>A bare window.</p>",
                              "http://localhost/");
    // Blocks until on_finished calls gtk_main_quit; the load's events are delivered from here.
    gtk_main();
    return 0;
}
