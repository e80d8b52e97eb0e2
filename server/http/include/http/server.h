#pragma once

// The whole server behind its command line, so that more than main() can start it: a
// fuzzing harness runs the same server inside its own process.

#include <functional>

#include "http/listener.h"

namespace tarvish::server {

// Reads the command line, opens the stores and serves until SIGINT or SIGTERM, or until
// the listener is stopped; returns the exit status. `listening`, when given, is called
// once connections are accepted.
int run(int argc, char** argv, const std::function<void(Listener&)>& listening = {});

}  // namespace tarvish::server
