#pragma once

// Writing a file's rows into the ledger chunk by chunk, de-duplicated against what it
// holds, all inside the caller's transaction.

#include <cstdint>
#include <span>
#include <string>

#include "core/result.h"
#include "db.h"
#include "parsed_row.h"

namespace tarvish::ledger {

struct Counts {
    int64_t total = 0;  // rows stored from the file (merged ones aside)
    int64_t fresh = 0;  // transactions the ledger did not have
    int64_t known = 0;  // transactions it had already
};

// What the chunks of one file have done so far.
struct StoreState {
    int64_t run_id = 0;
    int64_t run_ms = 0;
    std::string provider;
    std::string layout;
    int64_t column_set = 0;
    // The highest id before the file; the file's new transactions come above it.
    int64_t highest_id = 0;
    bool rebuild_index = false;
    // PostgreSQL's trigram index, whose pending list the load merges at its end.
    bool trigram_index = false;
    int64_t rows = 0;
    int64_t fresh = 0;
};

// Begins storing the rows of run `run_id` (file time `run_ms`): keeps the file's column
// keys once, and on SQLite leaves the date index out while a file of `rows` records at
// least doubles the ledger.
Result<StoreState> begin_store(Connection& connection, int64_t run_id, int64_t run_ms,
                               const std::string& provider, const std::string& layout,
                               const std::string& column_keys, int64_t rows);

// Stores one chunk of keyed rows, with the rules applied row by row in file order:
//   - a key the ledger lacks is a new transaction;
//   - a known key in another currency, on a transaction without a second leg, is
//     the other leg of a conversion (balance statements list each side alone);
//   - a known provider id in the same layout and currency takes the row's state
//     when the file is at least as new as the last one that did;
//   - every transaction the file names is linked to the run.
// What earlier chunks did is in the database, so a chunk sees it as the ledger's.
Result<void> store_chunk(Connection& connection, StoreState& state,
                         std::span<const ParsedRow> rows);

// Links the new transactions, brings the indexes up to date and gives the counts.
Result<Counts> finish_store(Connection& connection, StoreState& state);

}  // namespace tarvish::ledger
