// The native status bar that shows a Provider window's uploads and outcome above the
// page, out of the page's reach.

#include "status_bar.h"

#include <algorithm>

namespace tarvish::shell {
namespace {

// Paints a one-line bar of text, an error colour and an optional progress bar. An update enters
// through show_status, record_status keeps it as `latest`, and apply_status puts it on the
// widgets. While a page's script dialog is open the bar shows a fixed text instead, and `latest`
// is painted again when the dialog's widget leaves the view. The dialog handlers hold a pointer to
// the StatusBar, so it must stay at one address from follow_page_dialogs until they are
// disconnected.
constexpr const char* kStatusBarCss =
    "#tarvish-status { background-color: #e8f5e9; color: #333333; }\n"
    "#tarvish-status.error { background-color: #ffebee; }\n";

constexpr const char* kDialogText = "The page is waiting for your answer";

// Sets text, colour and progress on every call, so nothing of the previous update lingers. It
// leaves `latest` alone, which lets the dialog text pass through here without being remembered.
void apply_status(StatusBar& bar, const StatusUpdate& update) {
    gtk_label_set_text(bar.label, update.text.c_str());
    GtkStyleContext* style = gtk_widget_get_style_context(bar.box);
    if (update.error) {
        gtk_style_context_add_class(style, "error");
    } else {
        gtk_style_context_remove_class(style, "error");
    }
    if (update.progress) {
        // A fraction of 1.2 shows as full and -0.1 as empty. Zero still shows an empty bar; only
        // an update without progress hides it.
        gtk_progress_bar_set_fraction(bar.progress, std::clamp(*update.progress, 0.0, 1.0));
        gtk_widget_show(GTK_WIDGET(bar.progress));
    } else {
        gtk_widget_hide(GTK_WIDGET(bar.progress));
    }
}

void record_status(StatusBar& bar, const StatusUpdate& update) {
    // Stored even while a dialog is open: of two updates that arrive meanwhile, only the second is
    // shown afterwards.
    bar.latest = update;
    // An open dialog keeps the bar until it is answered; the update shows after it.
    if (!bar.dialog_open) {
        apply_status(bar, update);
    }
}

// Runs before the engine's own handler, which then shows the dialog over the page.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer data) {
    auto* bar = static_cast<StatusBar*>(data);
    bar->dialog_open = true;
    apply_status(*bar, {kDialogText, false, std::nullopt});
    // TRUE would tell the engine that the dialog is already handled, and it would not appear.
    return FALSE;
}

// The engine's dialog is a child widget of the view, removed when it is answered or
// its page goes away.
void on_view_child_removed(GtkContainer*, GtkWidget*, gpointer data) {
    auto* bar = static_cast<StatusBar*>(data);
    // The signal fires for any child, so removals with no dialog open are ignored.
    if (bar->dialog_open) {
        bar->dialog_open = false;
        apply_status(*bar, bar->latest);
    }
}

}  // namespace

void follow_page_dialogs(StatusBar& bar, WebKitWebView* view) {
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), &bar);
    g_signal_connect(view, "remove", G_CALLBACK(on_view_child_removed), &bar);
}

StatusBar build_status_bar(const std::string& text) {
    StatusBar bar;
    bar.box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_name(bar.box, "tarvish-status");
    g_autoptr(GtkCssProvider) css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kStatusBarCss, -1, nullptr);
    // Applies to the box alone; the label gets its text colour by CSS inheritance.
    gtk_style_context_add_provider(gtk_widget_get_style_context(bar.box), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    bar.label = GTK_LABEL(gtk_label_new(nullptr));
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
    // build_window calls gtk_widget_show_all, which would otherwise reveal the progress bar before
    // any update carries progress.
    gtk_widget_set_no_show_all(GTK_WIDGET(bar.progress), TRUE);

    gtk_box_pack_start(GTK_BOX(bar.box), GTK_WIDGET(bar.label), TRUE, TRUE, 0);
    gtk_box_pack_end(GTK_BOX(bar.box), GTK_WIDGET(bar.progress), FALSE, FALSE, 0);
    // A dialog that opens before the first update can then give way to the opening text.
    bar.latest = {text, false, std::nullopt};
    return bar;
}

void show_status(uint64_t window_id, StatusUpdate update) {
    dispatch([window_id, update = std::move(update)] {
        // Looked up only once the task runs, as the window may have closed since; the update is
        // then dropped.
        Window* window = find_window_instance(window_id);
        if (window != nullptr && window->status) {
            record_status(*window->status, update);
        }
    });
}

std::string format_size(uint64_t bytes) {
    // Uses decimal units, so 1500000 bytes read as 1.5 MB.
    g_autofree char* text = g_format_size(bytes);
    return text;
}

}  // namespace tarvish::shell
