#pragma once

// The ledger's HTTP side: the Ledger and Runs pages, the run actions, the exports and
// the JSON API, each declaring who may reach it.

#include <httplib.h>

#include "access.h"
#include "ledger/ledger.h"
#include "route_table.h"

namespace tarvish::server {

// Adds the ledger's routes to `table`; `ledger` and `access` must outlive its server.
void install_ledger_routes(RouteTable& table, ledger::Ledger& ledger, Access& access);

}  // namespace tarvish::server
