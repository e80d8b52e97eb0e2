#pragma once

// The URL opener, the one shell operation pages may call; private to the shell.

#include "shell/shell.h"

namespace tarvish::shell {

// Main thread: checks the grant, then binds and opens the URL on a worker.
void handle_open_url(Call& call);

}  // namespace tarvish::shell
