#pragma once

// Every route the server answers, installed from one list, so that the access test asks
// each route the server has rather than a copy of the list.

#include "access.h"
#include "asset_signer.h"
#include "ledger/ledger.h"
#include "options.h"
#include "route_table.h"
#include "storage/upload_store.h"

namespace tarvish::server {

// Adds every route to `table`; `ledger` and `access` must outlive its server.
void install_routes(RouteTable& table, const Options& options, PkeyPtr key, UploadStore store,
                    ledger::Ledger& ledger, Access& access);

}  // namespace tarvish::server
