#pragma once

// The routes the application calls: signed provider assets and uploads, with the checks
// an upload passes before its body is read.

#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>

#include "access.h"
#include "asset_signer.h"
#include "http/httplib_adapter.h"
#include "ledger/ledger.h"
#include "options.h"
#include "storage/upload_store.h"

namespace tarvish::server {

// Answers {"error": message} with `status`.
void answer_error(httplib::Response& res, int status, std::string_view message);

// A Server URL typed with a trailing slash gives "//upload" and "//providers/..."; a
// run of slashes in a request path counts as one, as most web servers treat it.
std::string collapse_slashes(std::string_view path);

// Installs GET /providers/{id}/(manifest.json|download.js) and POST /upload, and the
// upload's checks on a client that waits for "100 Continue". The routes keep the key,
// the store and the credentials for as long as `http` lives; `ledger` must outlive it.
void install_app_routes(RequestHandler& http, const Options& options, PkeyPtr key,
                        UploadStore store, ledger::Ledger& ledger,
                        std::optional<BasicCredentials> upload_credentials, bool tls);

}  // namespace tarvish::server
