#pragma once

// The ledger's HTTP side: the Ledger and Runs pages, the run actions, the exports and
// the JSON API, each behind the access rules.

#include <httplib.h>

#include "access.h"
#include "ledger/ledger.h"
#include "options.h"

namespace tarvish::server {

void install_ledger_routes(httplib::Server& http, ledger::Ledger& ledger, Access& access);

// GET /assets: the installed publisher's bundle and the feed, behind the ledger's access.
void install_bundle_page(httplib::Server& http, ledger::Ledger& ledger, Access& access,
                         const Options& options);

}  // namespace tarvish::server
