#pragma once

// The shell's end of the page bridge, private to the shell.

#include <webkit2/webkit2.h>

namespace tarvish::shell {

// Main thread, the view's "user-message-received" handler; `window` is the Window.
gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer window);

}  // namespace tarvish::shell
