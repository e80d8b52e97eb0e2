#pragma once

// Owning pointers for the SQLite objects the ledger holds.

#include <sqlite3.h>

#include "core/owned_ptr.h"

namespace tarvish::sqlite {

// sqlite3_close_v2 lets a connection go even while a statement still lives; the
// statements are finalized right after.
using Database = OwnedPtr<sqlite3, sqlite3_close_v2>;
using Statement = OwnedPtr<sqlite3_stmt, sqlite3_finalize>;

}  // namespace tarvish::sqlite
