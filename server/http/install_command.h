#pragma once

// tarvish-upload-server install-bundle: checks a publisher's bundle and installs it.

namespace tarvish::server {

// `argv[0]` is the word "install-bundle". Exit status 0 when installed, 1 when the
// bundle is refused (one line on standard error says why), 2 for bad usage.
int run_install_bundle(int argc, char** argv);

}  // namespace tarvish::server
