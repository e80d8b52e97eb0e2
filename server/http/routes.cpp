// Every route the server answers, from one list.

#include "routes.h"

#include <utility>

#include "app_routes.h"
#include "capture_routes.h"
#include "ledger_routes.h"

namespace tarvish::server {

// The key and the store are moved into the application routes, so no later installer can use them;
// the ledger and access are shared by reference.
void install_routes(RouteTable& table, const Options& options, PkeyPtr key, UploadStore store,
                    ledger::Ledger& ledger, Access& access) {
    install_app_routes(table, options, std::move(key), std::move(store), ledger);
    install_ledger_routes(table, ledger, access);
    install_bundle_page(table, ledger, access, options);
    install_capture_routes(table, ledger);
}

}  // namespace tarvish::server
