// The application's start-up as the executable does it (configuration, shell, bridge
// extension, built-in pages), ending once the Launcher page has loaded. Started by
// bench_export, which times it next to startup_bare.

#include <cstdio>
#include <thread>

#include "lib/app.h"
#include "net/http.h"
#include "shell/shell.h"
#include "shell/testing.h"

int main() {
    using namespace tarvish;
    net::global_init();
    auto options = app::load_app_context();
    if (!options) {
        std::fprintf(stderr, "%s\n", options.error().c_str());
        return 1;
    }
    shell::wait_loaded("main", [](Result<void>) { shell::quit(); });
    auto status = shell::run(std::move(*options));
    return status ? 0 : 1;
}
