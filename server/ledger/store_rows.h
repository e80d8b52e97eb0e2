#pragma once

// Writing a parsed file's rows into the ledger, de-duplicated against what it holds.

#include <cstdint>
#include <string>

#include "core/result.h"
#include "db.h"
#include "layouts.h"

namespace tarvish::ledger {

struct Counts {
    int64_t total = 0;  // rows in the file
    int64_t fresh = 0;  // transactions the ledger did not have
    int64_t known = 0;  // transactions it had already
};

// Stores the rows of run `run_id` (file time `run_ms`) inside the caller's
// transaction, with the rules applied row by row in file order:
//   - a key the ledger lacks is a new transaction;
//   - a known key in another currency, on a transaction without a second leg, is
//     the other leg of a conversion (balance statements list each side alone);
//   - a known provider id in the same layout and currency takes the row's state
//     when the file is at least as new as the last one that did;
//   - every transaction the file names is linked to the run.
// The statements are batched, so the database sees a few hundred rows per round trip.
Result<Counts> store_rows(Connection& connection, int64_t run_id, int64_t run_ms,
                          const std::string& provider, const ParsedFile& file);

}  // namespace tarvish::ledger
