#pragma once

// The native status bar above a Provider window's page, private to the shell.

#include <string>

#include "windows.h"

namespace tarvish::shell {

// Main thread: a bar showing `text`, not yet packed into a window.
StatusBar build_status_bar(const std::string& text);

// Main thread: while a page's alert(), confirm() or prompt() waits in `view`, the bar
// says so, and shows its latest update again once the dialog is gone.
void follow_page_dialogs(StatusBar& bar, WebKitWebView* view);

}  // namespace tarvish::shell
