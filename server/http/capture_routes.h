#pragma once

// A failed run's masked page on the run's page: a preview in a sandboxed frame, the scan
// for what names the person, and the download for a bug report when the scan is clean.

#include <httplib.h>

#include <string>

#include "access.h"
#include "core/result.h"
#include "ledger/ledger.h"
#include "route_table.h"

namespace tarvish::server {

// The run page's section about the run's masked page; empty when the run has none.
Result<std::string> render_capture_section(ledger::Ledger& ledger, const ledger::RunDetail& detail);

// The run page's Content-Security-Policy when it shows a capture's preview frame.
inline constexpr std::string_view kRunPageWithFramePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'; "
    "frame-src 'self'";

// GET /runs/{id}/capture (the preview) and GET /runs/{id}/capture/download.
void install_capture_routes(RouteTable& table, ledger::Ledger& ledger);

}  // namespace tarvish::server
