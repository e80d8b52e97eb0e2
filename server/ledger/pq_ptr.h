#pragma once

// Owning pointers for the libpq objects the ledger holds.

#include <libpq-fe.h>

#include "core/owned_ptr.h"

namespace tarvish::pq {

using Connection = OwnedPtr<PGconn, PQfinish>;
using QueryResult = OwnedPtr<PGresult, PQclear>;

}  // namespace tarvish::pq
