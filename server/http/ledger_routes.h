#pragma once

// The ledger's HTTP side: the Ledger and Runs pages, the run actions, the exports and
// the JSON API, each behind the access rules.

#include <httplib.h>

#include "access.h"
#include "ledger/ledger.h"

namespace tarvish::server {

void install_ledger_routes(httplib::Server& http, ledger::Ledger& ledger, Access& access);

}  // namespace tarvish::server
