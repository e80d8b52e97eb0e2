#pragma once

// Filtered reading of the ledger's transactions, shared by the page's queries and
// the exports, and the statements an OFX export lists.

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

// Where a read in date order has got to: past the transaction (date, id).
struct Keyset {
    std::string date;
    int64_t id = 0;
    bool done = false;  // the last batch was short: nothing is left
};

// The query of one batch after a (date, id), and its values: the last date, the last
// id, the filter's values and the batch size.
std::string batch_sql(const Where& where, Backend backend);
std::vector<Param> batch_params(const Where& where, const Keyset& keyset);

// The next batch of the matching transactions after `keyset`, oldest first, moving the
// keyset past it. Their `columns_json` is "{}" and their `run_ids` are not read. Each batch is a
// query of its own, so that no read transaction or snapshot lasts from one batch to the next.
Result<std::vector<Transaction>> next_batch(Connection& connection, const Where& where,
                                            Keyset& keyset);

// Calls `each` with batches of the matching transactions, oldest first, until it
// returns false.
Result<void> each_batch(Connection& connection, const Where& where,
                        const std::function<bool(std::vector<Transaction>&)>& each);

// The filter narrowed to what one OFX statement lists: the transactions of one provider
// with a leg in one currency, between two dates (inclusive).
Result<Where> where_of_statement(const Filter& filter, std::string_view provider,
                                 std::string_view currency, std::string_view first_date,
                                 std::string_view last_date);

// One OFX statement: the legs of one provider in one currency, and the dates of the
// first and the last of them.
struct Statement {
    std::string provider;
    std::string currency;
    std::string first_date;
    std::string last_date;
};

// The statements of the matching transactions, ordered by provider and currency as bytes:
// one per provider and currency of a booked leg, a currency filter keeping its own.
Result<std::vector<Statement>> statements_of(Connection& connection, const Filter& filter,
                                             const Where& where);

}  // namespace tarvish::ledger
