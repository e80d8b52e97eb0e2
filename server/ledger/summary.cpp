/*
 * Keeps a running count of transactions and per-currency sums in ledger_size and ledger_totals, so
 * that totals can be read without adding up the transactions. Changes are gathered in a
 * SummaryChange, by add_leg or from a query in subtract_from_summary, and apply_summary writes
 * them. The exact flag governs it all: once a sum leaves 64 bits it becomes 0, later changes are
 * skipped, and read_summary gives no summary.
 */
#include "summary.h"

#include <array>
#include <charconv>

#include "core/try.h"
#include "decimal.h"

namespace tarvish::ledger {
namespace {

// A null, which SUM gives when it has no non-null value to add, counts as 0. Text that is not
// wholly a 64-bit integer gives nullopt, as a PostgreSQL sum can, being wider than its bigint
// inputs.
std::optional<int64_t> integer_of(const std::optional<std::string>& value) {
    if (!value) {
        return int64_t{0};
    }
    int64_t number = 0;
    const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), number);
    if (error != std::errc() || end != value->data() + value->size()) {
        return std::nullopt;
    }
    return number;
}

Result<void> mark_inexact(Connection& connection) {
    TARVISH_TRY(connection.query("UPDATE ledger_size SET exact = 0", {}));
    return {};
}

}  // namespace

// The sign, 1 to add or -1 to take away, applies to both amount and posting count: 500 units with
// sign -1 move the sum by -500 and postings by -1. After an overflow the sum is meaningless, and
// fits stays false to say so.
void SummaryChange::add_leg(const std::string& currency, int64_t scale, int64_t units,
                            int64_t sign) {
    auto& [sum, postings] = legs[{currency, scale}];
    if (__builtin_mul_overflow(units, sign, &units) || __builtin_add_overflow(sum, units, &sum)) {
        fits = false;
    }
    postings += sign;
}

Result<void> apply_summary(Connection& connection, const SummaryChange& change) {
    if (change.fits && change.legs.empty() && change.transactions == 0) {
        return {};
    }
    const auto size = TARVISH_TRY(connection.query("SELECT exact FROM ledger_size", {}));
    // Sums already marked inexact are left alone, since a change on top of them would not make
    // them right.
    if (size.empty() || as_int(size.front()[0]) == 0) {
        return {};
    }
    if (!change.fits) {
        return mark_inexact(connection);
    }
    const std::array<Param, 1> count = {Param::of(change.transactions)};
    TARVISH_TRY(connection.query("UPDATE ledger_size SET transactions = transactions + ?", count));
    for (const auto& [key, delta] : change.legs) {
        const auto& [currency, scale] = key;
        const std::array<Param, 2> which = {Param::of(currency), Param::of(scale)};
        const auto found = TARVISH_TRY(connection.query(
            "SELECT units, postings FROM ledger_totals WHERE currency = ? AND scale = ?", which));
        int64_t units = found.empty() ? 0 : as_int(found.front()[0]);
        int64_t postings = found.empty() ? 0 : as_int(found.front()[1]);
        // Legs written before this point stay changed, which does no harm because readers check
        // the flag first.
        if (__builtin_add_overflow(units, delta.first, &units)) {
            return mark_inexact(connection);
        }
        postings += delta.second;
        // Postings decide, not units: amounts of 500 and -500 sum to 0 yet still need their row.
        if (postings == 0) {
            TARVISH_TRY(connection.query(
                "DELETE FROM ledger_totals WHERE currency = ? AND scale = ?", which));
            continue;
        }
        const std::array<Param, 4> row = {Param::of(currency), Param::of(scale), Param::of(units),
                                          Param::of(postings)};
        TARVISH_TRY(connection.query(
            "INSERT INTO ledger_totals (currency, scale, units, postings) VALUES (?, ?, ?, ?) "
            "ON CONFLICT (currency, scale) DO UPDATE SET units = excluded.units, "
            "postings = excluded.postings",
            row));
    }
    return {};
}

// Must run while the rows still hold their old values, since it reads what to take away from them.
// The condition has to name the table as t.
Result<void> subtract_from_summary(Connection& connection, const std::string& condition,
                                   std::span<const Param> params) {
    // The condition stands twice in the UNION, so its parameters are bound twice: two become four.
    std::vector<Param> twice(params.begin(), params.end());
    twice.insert(twice.end(), params.begin(), params.end());
    auto legs = connection.query(
        "SELECT t.currency, t.amount_scale, SUM(t.amount_units), COUNT(*) FROM transactions t "
        "WHERE " +
            condition +
            " AND t.booked = 1 GROUP BY t.currency, t.amount_scale "
            "UNION ALL SELECT t.currency2, t.amount2_scale, SUM(t.amount2_units), COUNT(*) FROM "
            "transactions t WHERE " +
            condition +
            " AND t.booked = 1 AND t.currency2 IS NOT NULL "
            "GROUP BY t.currency2, t.amount2_scale",
        twice);
    // SQLite ends a sum beyond 64 bits with an error: the kept sums are then marked
    // untrusted and the pages add the rows themselves.
    if (!legs && legs.error().find("integer overflow") != std::string::npos) {
        return mark_inexact(connection);
    }
    const auto leg_rows = TARVISH_TRY(std::move(legs));
    const auto count = TARVISH_TRY(
        connection.query("SELECT COUNT(*) FROM transactions t WHERE " + condition, params));
    SummaryChange change;
    // Counts unbooked rows too, whereas the legs take booked ones only.
    change.transactions = -as_int(count.front()[0]);
    for (const Row& row : leg_rows) {
        const auto units = integer_of(row[2]);
        if (!units) {
            change.fits = false;
            continue;
        }
        const std::string currency = as_text(row[0]);
        const int64_t scale = as_int(row[1]);
        auto& [sum, postings] = change.legs[{currency, scale}];
        if (__builtin_sub_overflow(sum, *units, &sum)) {
            change.fits = false;
        }
        postings -= as_int(row[3]);
    }
    return apply_summary(connection, change);
}

Result<std::optional<Summary>> read_summary(Connection& connection) {
    const auto size =
        TARVISH_TRY(connection.query("SELECT transactions, exact FROM ledger_size", {}));
    if (size.empty() || as_int(size.front()[1]) == 0) {
        return std::optional<Summary>();
    }
    const auto rows = TARVISH_TRY(connection.query(
        "SELECT currency, scale, units, postings FROM ledger_totals ORDER BY currency, scale", {}));
    Summary summary;
    summary.transactions = as_int(size.front()[0]);
    // A currency kept at several scales has a row for each; here they merge into one total, with
    // their postings added.
    std::map<std::string, std::pair<WideSum, int64_t>> sums;
    for (const Row& row : rows) {
        const std::string currency = as_text(row[0]);
        auto& [value, postings] = sums[currency];
        value.add_units(as_int(row[2]), static_cast<int>(as_int(row[1])));
        postings += as_int(row[3]);
    }
    for (const auto& [currency, sum] : sums) {
        summary.totals.push_back({currency, format_sum(sum.first), sum.second});
    }
    return std::optional<Summary>(std::move(summary));
}

}  // namespace tarvish::ledger
