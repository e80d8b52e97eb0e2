#pragma once

// The unfiltered ledger's size and per-currency sums, kept in the database beside the
// transactions and changed by every write in the writer's own transaction.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "db.h"
#include "ledger/types.h"

namespace tarvish::ledger {

// Changes to the sums: units and postings per (currency, scale), and transactions.
struct SummaryChange {
    std::map<std::pair<std::string, int64_t>, std::pair<int64_t, int64_t>> legs;
    int64_t transactions = 0;
    // False once a change no longer fits; the sums are then no longer used.
    bool fits = true;

    void add_leg(const std::string& currency, int64_t scale, int64_t units, int64_t sign);
};

// Applies a change inside the caller's transaction.
Result<void> apply_summary(Connection& connection, const SummaryChange& change);

// Takes away the transactions matching `condition` (on "transactions t"), before
// they are deleted.
Result<void> subtract_from_summary(Connection& connection, const std::string& condition,
                                   std::span<const Param> params);

struct Summary {
    int64_t transactions = 0;
    std::vector<CurrencyTotal> totals;  // by currency
};

// The kept size and sums; nullopt when they cannot be trusted (a sum out of range).
Result<std::optional<Summary>> read_summary(Connection& connection);

}  // namespace tarvish::ledger
