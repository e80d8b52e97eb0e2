#pragma once

// Filtered reading of the ledger's transactions, shared by the page's queries and
// the exports.

#include <deque>
#include <string>
#include <vector>

#include "db.h"
#include "ledger/types.h"

namespace tarvish::ledger {

// A filter as SQL conditions on "transactions t" with their bound values.
struct Where {
    std::string sql;  // " WHERE ..." or ""
    std::deque<std::string> values;
    std::vector<Param> params;

    // The filter's values followed by `more`.
    std::vector<Param> with(std::initializer_list<Param> more) const;
};

// Fails when a date is not YYYY-MM-DD.
Result<Where> where_of(const Filter& filter);

// The columns that transaction_from reads, from "transactions t" with its column set.
extern const std::string kTransactionColumns;
// "SELECT {kTransactionColumns} FROM transactions t ...", to be followed by conditions
// on t.
extern const std::string kSelectTransactions;
Transaction transaction_from(const Row& row);

// The query of one batch after a (date, id), with the filter's values, then the last
// date, the last id and the batch size.
std::string batch_sql(const Where& where);

// Calls `each` with batches of the matching transactions, oldest first;
// `extra` is one more condition on t (may be empty) with its values.
Result<void> each_batch(Connection& connection, const Where& where,
                        const std::function<bool(std::vector<Transaction>&)>& each);

}  // namespace tarvish::ledger
