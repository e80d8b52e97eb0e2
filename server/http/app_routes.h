#pragma once

// The routes the application calls: signed provider assets and uploads.

#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>

#include "asset_signer.h"
#include "ledger/ledger.h"
#include "options.h"
#include "route_table.h"
#include "storage/upload_store.h"

namespace tarvish::server {

// Adds GET /providers/{id}/(manifest.json|download.js) and POST /upload to `table`. The
// routes keep the key and the store for as long as the table's server lives; `ledger`
// must outlive it.
void install_app_routes(RouteTable& table, const Options& options, PkeyPtr key, UploadStore store,
                        ledger::Ledger& ledger);

}  // namespace tarvish::server
