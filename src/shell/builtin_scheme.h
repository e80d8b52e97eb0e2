#pragma once

// The private URL scheme that serves the compiled-in pages; private to the shell.

#include <webkit2/webkit2.h>

namespace tarvish::shell {

void register_builtin_scheme(WebKitWebContext* context);

}  // namespace tarvish::shell
