#pragma once

// The ledger's HTTP side: the Ledger and Runs pages, the run actions, the exports and
// the JSON API, each declaring who may reach it.

#include <httplib.h>

#include "access.h"
#include "ledger/ledger.h"
#include "options.h"
#include "route_table.h"

namespace tarvish::server {

// Adds the ledger's routes to `table`; `ledger` and `access` must outlive its server.
void install_ledger_routes(RouteTable& table, ledger::Ledger& ledger, Access& access);

// GET /assets: the installed publisher's bundle and the feed, a page behind the token.
void install_bundle_page(RouteTable& table, ledger::Ledger& ledger, Access& access,
                         const Options& options);

}  // namespace tarvish::server
