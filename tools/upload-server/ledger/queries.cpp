#include "queries.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>

#include "core/try.h"
#include "decimal.h"
#include "layouts.h"
#include "store.h"
#include "summary.h"

namespace tarvish::ledger {
namespace {

constexpr int64_t kBatch = 1000;
constexpr int64_t kRunIdChunk = 100;

// Whether the filter keeps every transaction, so that the kept sums answer for it.
bool keeps_all(const Filter& filter) {
    return filter.date_from.empty() && filter.date_to.empty() && filter.currency.empty() &&
           filter.text.empty() && filter.provider.empty();
}

bool is_iso_date(const std::string& text) {
    return parse_date(text) == text;
}

// Escapes LIKE's wildcards, so that the text matches only itself.
std::string like_pattern(std::string_view text) {
    std::string pattern = "%";
    for (const char c : text) {
        if (c == '%' || c == '_' || c == '\\') {
            pattern += '\\';
        }
        pattern += c;
    }
    pattern += '%';
    return pattern;
}

Result<void> attach_run_ids(Connection& connection, std::vector<Transaction>& transactions) {
    std::map<int64_t, Transaction*> by_id;
    for (auto& transaction : transactions) {
        by_id.emplace(transaction.id, &transaction);
    }
    std::string sql =
        "SELECT transaction_id, run_id FROM transaction_runs WHERE transaction_id IN (";
    for (int64_t i = 0; i < kRunIdChunk; ++i) {
        sql += i == 0 ? "?" : ", ?";
    }
    sql += ") ORDER BY run_id";
    for (size_t start = 0; start < transactions.size(); start += kRunIdChunk) {
        std::vector<Param> params;
        for (size_t i = 0; i < static_cast<size_t>(kRunIdChunk); ++i) {
            params.push_back(Param::of(start + i < transactions.size() ? transactions[start + i].id
                                                                       : int64_t{-1}));
        }
        auto rows = connection.query(sql, params);
        if (!rows) {
            return fail(rows.error());
        }
        for (const Row& row : *rows) {
            if (const auto found = by_id.find(as_int(row[0])); found != by_id.end()) {
                found->second->run_ids.push_back(as_int(row[1]));
            }
        }
    }
    return {};
}

}  // namespace

const std::string kTransactionColumns =
    "t.id, t.provider, t.tx_key, t.date, t.amount, t.currency, t.amount2, t.currency2, t.booked, "
    "t.fee, t.fee_currency, t.description, t.counterparty, t.provider_id, t.status, "
    "t.exchange_rate, t.layout, t.columns";

Transaction transaction_from(const Row& row) {
    Transaction t;
    t.id = as_int(row[0]);
    t.provider = as_text(row[1]);
    t.key = as_text(row[2]);
    t.date = as_text(row[3]);
    t.amount = as_text(row[4]);
    t.currency = as_text(row[5]);
    if (as_int(row[8]) != 0) {
        t.postings.push_back({t.amount, t.currency});
        if (row[6]) {
            t.postings.push_back({*row[6], as_text(row[7])});
        }
    }
    t.fee = as_text(row[9]);
    t.fee_currency = as_text(row[10]);
    t.description = as_text(row[11]);
    t.counterparty = as_text(row[12]);
    t.provider_id = as_text(row[13]);
    t.status = as_text(row[14]);
    t.exchange_rate = as_text(row[15]);
    t.layout = as_text(row[16]);
    t.columns_json = as_text(row[17]);
    return t;
}

std::vector<Param> Where::with(std::initializer_list<Param> more) const {
    std::vector<Param> all = params;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

Result<Where> where_of(const Filter& filter) {
    Where where;
    std::vector<std::string> conditions;
    const auto bind = [&](std::string value) {
        where.values.push_back(std::move(value));
        where.params.push_back(Param::of(where.values.back()));
    };
    if (!filter.date_from.empty()) {
        if (!is_iso_date(filter.date_from)) {
            return fail("the start date must be written YYYY-MM-DD");
        }
        conditions.push_back("t.date >= ?");
        bind(filter.date_from);
    }
    if (!filter.date_to.empty()) {
        if (!is_iso_date(filter.date_to)) {
            return fail("the end date must be written YYYY-MM-DD");
        }
        conditions.push_back("t.date <= ? AND t.date <> ''");
        bind(filter.date_to);
    }
    if (!filter.currency.empty()) {
        conditions.push_back("(t.currency = ? OR t.currency2 = ?)");
        bind(filter.currency);
        bind(filter.currency);
    }
    if (!filter.text.empty()) {
        conditions.push_back("t.search_text LIKE ? ESCAPE '\\'");
        bind(like_pattern(fold_case(filter.text)));
    }
    if (!filter.provider.empty()) {
        conditions.push_back("t.provider = ?");
        bind(filter.provider);
    }
    for (size_t i = 0; i < conditions.size(); ++i) {
        where.sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
    }
    return where;
}

Result<void> each_batch(Connection& connection, const Where& where,
                        const std::function<bool(std::vector<Transaction>&)>& each) {
    const std::string sql = "SELECT " + kTransactionColumns + " FROM transactions t" +
                            (where.sql.empty() ? " WHERE " : where.sql + " AND ") +
                            "(t.date > ? OR (t.date = ? AND t.id > ?)) ORDER BY t.date, t.id "
                            "LIMIT ?";
    std::string last_date;
    int64_t last_id = 0;
    while (true) {
        auto rows = connection.query(sql, where.with({Param::of(last_date), Param::of(last_date),
                                                      Param::of(last_id), Param::of(kBatch)}));
        if (!rows) {
            return fail(rows.error());
        }
        std::vector<Transaction> batch;
        batch.reserve(rows->size());
        for (const Row& row : *rows) {
            batch.push_back(transaction_from(row));
        }
        if (batch.empty()) {
            return {};
        }
        last_date = batch.back().date;
        last_id = batch.back().id;
        const bool full = static_cast<int64_t>(batch.size()) == kBatch;
        if (!each(batch) || !full) {
            return {};
        }
    }
}

Result<TransactionPage> query_transactions(Ledger& ledger, const Filter& filter, const Page& page) {
    auto where = TARVISH_TRY(where_of(filter));
    auto lease = TARVISH_TRY(Lease::take(ledger));
    std::optional<int64_t> total;
    if (keeps_all(filter)) {
        auto summary = read_summary(*lease);
        if (!summary) {
            return fail(summary.error());
        }
        if (*summary) {
            total = (*summary)->transactions;
        }
    }
    if (!total) {
        auto count =
            lease->query("SELECT COUNT(*) FROM transactions t" + where.sql, where.params);
        if (!count) {
            return fail(count.error());
        }
        total = as_int(count->front()[0]);
    }
    auto rows =
        lease->query("SELECT " + kTransactionColumns + " FROM transactions t" + where.sql +
                            " ORDER BY t.date DESC, t.id DESC LIMIT ? OFFSET ?",
                        where.with({Param::of(std::clamp<int64_t>(page.limit, 0, 1000)),
                                     Param::of(std::max<int64_t>(page.offset, 0))}));
    if (!rows) {
        return fail(rows.error());
    }
    TransactionPage result;
    result.total = *total;
    for (const Row& row : *rows) {
        result.transactions.push_back(transaction_from(row));
    }
    if (auto attached = attach_run_ids(*lease, result.transactions); !attached) {
        return fail(attached.error());
    }
    return result;
}

Result<std::vector<CurrencyTotal>> totals(Ledger& ledger, const Filter& filter) {
    auto where = TARVISH_TRY(where_of(filter));
    auto lease = TARVISH_TRY(Lease::take(ledger));
    if (keeps_all(filter)) {
        auto summary = read_summary(*lease);
        if (!summary) {
            return fail(summary.error());
        }
        if (*summary) {
            return std::move((*summary)->totals);
        }
    }
    const std::string condition =
        where.sql.empty() ? " WHERE t.booked = 1" : where.sql + " AND t.booked = 1";
    // One pass over the matching rows gives both legs' sums.
    auto rows = lease->query(
        "SELECT t.currency, t.amount_scale, SUM(t.amount_units), COUNT(*), t.currency2, "
        "t.amount2_scale, SUM(t.amount2_units) FROM transactions t" +
            condition + " GROUP BY t.currency, t.amount_scale, t.currency2, t.amount2_scale",
        where.params);
    if (!rows) {
        return fail(rows.error());
    }
    // Units per currency and scale, then postings per currency.
    std::map<std::pair<std::string, int>, int64_t> units;
    std::map<std::string, int64_t> postings;
    const auto add_leg = [&](const std::string& currency, int64_t scale,
                             const std::optional<std::string>& sum, int64_t count) -> bool {
        // A currency filter shows that currency's side of a conversion only.
        if (!filter.currency.empty() && currency != filter.currency) {
            return true;
        }
        const std::string text = as_text(sum);
        int64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size()) {
            return false;
        }
        postings[currency] += count;
        int64_t& total = units[{currency, static_cast<int>(scale)}];
        return !__builtin_add_overflow(total, value, &total);
    };
    for (const Row& row : *rows) {
        if (!add_leg(as_text(row[0]), as_int(row[1]), row[2], as_int(row[3]))) {
            return fail("the total in " + as_text(row[0]) + " is out of range");
        }
        if (row[4] && !add_leg(*row[4], as_int(row[5]), row[6], as_int(row[3]))) {
            return fail("the total in " + *row[4] + " is out of range");
        }
    }
    std::map<std::string, Decimal> values;
    for (const auto& [key, sum] : units) {
        const std::string& currency = key.first;
        const auto added = add(values[currency], Decimal{sum, key.second});
        if (!added) {
            return fail("the total in " + currency + " is out of range");
        }
        values[currency] = *added;
    }
    std::vector<CurrencyTotal> result;
    for (const auto& [currency, value] : values) {
        result.push_back({currency, format_decimal(value), postings[currency]});
    }
    return result;
}

}  // namespace tarvish::ledger
