#pragma once

// The style sheet and the small script of the ledger pages, served by the server itself.

#include <string_view>

namespace tarvish::server {

extern const std::string_view kLedgerCss;
extern const std::string_view kLedgerJs;

}  // namespace tarvish::server
