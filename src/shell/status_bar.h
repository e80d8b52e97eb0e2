#pragma once

// The native status bar above a Provider window's page, private to the shell.

#include <string>

#include "windows.h"

namespace tarvish::shell {

// Main thread: a bar showing `text`, not yet packed into a window.
StatusBar build_status_bar(const std::string& text);

}  // namespace tarvish::shell
