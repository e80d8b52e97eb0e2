#include "queries.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>

#include "core/try.h"
#include "decimal.h"
#include "layouts.h"
#include "ledger/ledger.h"
#include "store.h"
#include "summary.h"

namespace tarvish::ledger {
namespace {

constexpr int64_t kBatch = 1000;
constexpr int64_t kRunIdChunk = 100;

// Whether the filter keeps every transaction, so that the kept sums answer for it.
bool keeps_all(const Filter& filter) {
    return filter.date_from.empty() && filter.date_to.empty() && filter.currency.empty() &&
           filter.text.empty() && filter.provider.empty() && filter.run == 0;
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
        const auto rows = TARVISH_TRY(connection.query(sql, params));
        for (const Row& row : rows) {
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
    "t.exchange_rate, t.layout, t.columns, cs.keys";

const std::string kSelectTransactions =
    "SELECT " + kTransactionColumns +
    " FROM transactions t LEFT JOIN column_sets cs ON cs.id = t.column_set";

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
    // Rows stored with their file's column set keep their values only; older rows
    // hold the whole object.
    t.columns_json = row[18] ? columns_object(*row[18], as_text(row[17])) : as_text(row[17]);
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
    if (filter.run != 0) {
        // A lookup of the link's key for each row, so that exports still seek the date
        // index batch by batch; as a list of the run's ids, SQLite read and sorted the
        // whole run again for every batch.
        conditions.push_back(
            "EXISTS (SELECT 1 FROM transaction_runs tr WHERE tr.transaction_id = t.id AND "
            "tr.run_id = ?)");
        where.params.push_back(Param::of(filter.run));
    }
    for (size_t i = 0; i < conditions.size(); ++i) {
        where.sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
    }
    return where;
}

std::string batch_sql(const Where& where, Backend backend) {
    // The row value lets both databases seek the date index to the last row sent; the
    // same condition spelt with OR had each batch read the index from its start. SQLite
    // seeks with the first lower bound on the date it is given, so the row value comes
    // before a filter's own start date, which would have each batch begin at that date.
    // Without statistics SQLite takes a provider's key index for a provider condition,
    // whose rows it must then sort at every batch: it is held to the date index.
    // No export shows a row's columns as its file had them: a batch leaves them out, and
    // with them the column set's names that each row would be joined with.
    constexpr std::string_view kWhere = " WHERE ";
    return std::string(
               "SELECT t.id, t.provider, t.tx_key, t.date, t.amount, t.currency, t.amount2, "
               "t.currency2, t.booked, t.fee, t.fee_currency, t.description, t.counterparty, "
               "t.provider_id, t.status, t.exchange_rate, t.layout, '{}', NULL FROM transactions "
               "t") +
           (backend == Backend::sqlite ? " INDEXED BY transactions_by_date" : "") +
           " WHERE (t.date, t.id) > (?, ?)" +
           (where.sql.empty() ? std::string() : " AND " + where.sql.substr(kWhere.size())) +
           " ORDER BY t.date, t.id LIMIT ?";
}

std::vector<Param> batch_params(const Where& where, const Keyset& keyset) {
    std::vector<Param> params = {Param::of(keyset.date), Param::of(keyset.id)};
    params.insert(params.end(), where.params.begin(), where.params.end());
    params.push_back(Param::of(kBatch));
    return params;
}

Result<std::vector<Transaction>> next_batch(Connection& connection, const Where& where,
                                            Keyset& keyset) {
    std::vector<Transaction> batch;
    if (keyset.done) {
        return batch;
    }
    const auto rows = TARVISH_TRY(
        connection.query(batch_sql(where, connection.backend()), batch_params(where, keyset)));
    batch.reserve(rows.size());
    for (const Row& row : rows) {
        batch.push_back(transaction_from(row));
    }
    keyset.done = static_cast<int64_t>(batch.size()) < kBatch;
    if (!batch.empty()) {
        keyset.date = batch.back().date;
        keyset.id = batch.back().id;
    }
    return batch;
}

Result<void> each_batch(Connection& connection, const Where& where,
                        const std::function<bool(std::vector<Transaction>&)>& each) {
    Keyset keyset;
    while (!keyset.done) {
        auto batch = TARVISH_TRY(next_batch(connection, where, keyset));
        if (batch.empty() || !each(batch)) {
            return {};
        }
    }
    return {};
}

Result<Where> where_of_statement(const Filter& filter, std::string_view provider,
                                 std::string_view currency, std::string_view first_date,
                                 std::string_view last_date) {
    Where where = TARVISH_TRY(where_of(filter));
    const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> conditions = {
        {"t.provider = ?", {provider}},
        {"(t.currency = ? OR t.currency2 = ?)", {currency, currency}},
        {"t.date >= ?", {first_date}},
        {"t.date <= ?", {last_date}},
    };
    for (const auto& [condition, values] : conditions) {
        where.sql += (where.sql.empty() ? " WHERE " : " AND ") + std::string(condition);
        for (const std::string_view value : values) {
            where.values.emplace_back(value);
            where.params.push_back(Param::of(where.values.back()));
        }
    }
    return where;
}

namespace {

// Exact per-currency sums of postings, added leg by leg. A filter keeps few
// currencies and scales, so a short list searched in order serves best. A sum that
// leaves even the wide range marks its currency's total alone.
class Sums {
public:
    explicit Sums(const Filter& filter) : m_currency(filter.currency) {}

    void add_leg(std::string_view currency, int64_t scale, int64_t units) {
        add_legs(currency, scale, units, 1);
    }

    // `postings` legs together worth `units`, given as the database's text.
    void add_legs(std::string_view currency, int64_t scale, std::string_view units,
                  int64_t postings) {
        if (!m_currency.empty() && currency != m_currency) {
            return;
        }
        const auto value = parse_units(units);
        Leg& leg = leg_of(currency, scale);
        leg.postings += postings;
        if (!value) {
            leg.sum.out_of_range = true;
            return;
        }
        leg.sum.add_units(*value, static_cast<int>(scale));
    }

    void add_legs(std::string_view currency, int64_t scale, int64_t units, int64_t postings) {
        // A currency filter shows that currency's side of a conversion only.
        if (!m_currency.empty() && currency != m_currency) {
            return;
        }
        Leg& leg = leg_of(currency, scale);
        leg.postings += postings;
        leg.sum.add_units(units, static_cast<int>(scale));
    }

    std::vector<CurrencyTotal> result() const {
        std::map<std::string, std::pair<WideSum, int64_t>> values;
        for (const Leg& leg : m_legs) {
            auto& [value, postings] = values[leg.currency];
            value.add_sum(leg.sum);
            postings += leg.postings;
        }
        std::vector<CurrencyTotal> totals;
        for (const auto& [currency, value] : values) {
            totals.push_back({currency, format_sum(value.first), value.second});
        }
        return totals;
    }

private:
    struct Leg {
        std::string currency;
        int64_t scale = 0;
        WideSum sum;
        int64_t postings = 0;
    };

    Leg& leg_of(std::string_view currency, int64_t scale) {
        auto found = std::find_if(m_legs.begin(), m_legs.end(), [&](const Leg& leg) {
            return leg.scale == scale && leg.currency == currency;
        });
        if (found == m_legs.end()) {
            found = m_legs.insert(m_legs.end(), Leg{std::string(currency), scale, {}, 0});
        }
        return *found;
    }

    std::string m_currency;
    std::vector<Leg> m_legs;
};

struct Scanned {
    int64_t total = 0;
    std::vector<CurrencyTotal> totals;
    std::vector<int64_t> ids;  // of the page
};

// Counts and sums the matching transactions in one pass, newest first, keeping the
// ids of the page among them. On SQLite the rows stream through without being kept
// and the pass reads the date index alone, so even a filter that keeps most of the
// ledger costs one walk over that index.
Result<Scanned> scan(Connection& connection, const Filter& filter, const Where& where,
                     int64_t offset, int64_t limit) {
    const std::string sql =
        "SELECT t.id, t.booked, t.currency, t.amount_scale, t.amount_units, t.currency2, "
        "t.amount2_scale, t.amount2_units FROM transactions t" +
        where.sql + (limit > 0 ? " ORDER BY t.date DESC, t.id DESC" : "");
    Scanned scanned;
    Sums sums(filter);
    TARVISH_TRY(connection.each_row(sql, where.params, [&](const RowView& row) {
        if (scanned.total >= offset && scanned.total < offset + limit) {
            scanned.ids.push_back(row.integer(0));
        }
        ++scanned.total;
        if (row.integer(1) == 0) {
            return;
        }
        sums.add_leg(row.text(2), row.integer(3), row.integer(4));
        if (!row.is_null(5)) {
            sums.add_leg(row.text(5), row.integer(6), row.integer(7));
        }
    }));
    scanned.totals = sums.result();
    return scanned;
}

// The count and sums of the matching transactions grouped by the database, which
// PostgreSQL does in a hash table in one pass; its client would otherwise receive
// every matching row at once.
Result<Scanned> grouped(Connection& connection, const Filter& filter, const Where& where) {
    // Unbooked rows are counted but add nothing, so their amounts never take part in
    // a sum.
    const auto rows = TARVISH_TRY(connection.query(
        "SELECT t.currency, t.amount_scale, SUM(CASE WHEN t.booked = 1 THEN t.amount_units "
        "ELSE 0 END), SUM(t.booked), COUNT(*), t.currency2, t.amount2_scale, SUM(CASE WHEN "
        "t.booked = 1 THEN t.amount2_units ELSE 0 END) FROM transactions t" +
            where.sql + " GROUP BY t.currency, t.amount_scale, t.currency2, t.amount2_scale",
        where.params));
    Scanned scanned;
    Sums sums(filter);
    for (const Row& row : rows) {
        scanned.total += as_int(row[4]);
        const int64_t booked = as_int(row[3]);
        if (booked == 0) {
            continue;
        }
        sums.add_legs(as_text(row[0]), as_int(row[1]), as_text(row[2]), booked);
        if (row[5]) {
            sums.add_legs(*row[5], as_int(row[6]), as_text(row[7]), booked);
        }
    }
    scanned.totals = sums.result();
    return scanned;
}

// The transactions of `ids`, in that order.
Result<std::vector<Transaction>> transactions_by_id(Connection& connection,
                                                    const std::vector<int64_t>& ids) {
    constexpr size_t kChunk = 100;
    std::string sql = kSelectTransactions + " WHERE t.id IN (";
    for (size_t i = 0; i < kChunk; ++i) {
        sql += i == 0 ? "?" : ", ?";
    }
    sql += ")";
    std::map<int64_t, Transaction> found;
    for (size_t start = 0; start < ids.size(); start += kChunk) {
        std::vector<Param> params;
        for (size_t i = 0; i < kChunk; ++i) {
            params.push_back(Param::of(start + i < ids.size() ? ids[start + i] : int64_t{-1}));
        }
        for (const Row& row : TARVISH_TRY(connection.query(sql, params))) {
            Transaction transaction = transaction_from(row);
            found.emplace(transaction.id, std::move(transaction));
        }
    }
    std::vector<Transaction> ordered;
    ordered.reserve(ids.size());
    for (const int64_t id : ids) {
        if (auto it = found.find(id); it != found.end()) {
            ordered.push_back(std::move(it->second));
        }
    }
    return ordered;
}

// The ids of a page of the matching transactions, newest first. The rows it skips
// are only counted in the date index, never read.
Result<std::vector<int64_t>> page_ids(Connection& connection, const Where& where, int64_t offset,
                                      int64_t limit) {
    std::vector<int64_t> ids;
    for (const Row& row :
         TARVISH_TRY(connection.query("SELECT t.id FROM transactions t" + where.sql +
                                          " ORDER BY t.date DESC, t.id DESC LIMIT ? OFFSET ?",
                                      where.with({Param::of(limit), Param::of(offset)})))) {
        ids.push_back(as_int(row[0]));
    }
    return ids;
}

}  // namespace

Result<FilteredPage> query_page(Ledger& ledger, const Filter& filter, const Page& page) {
    const auto where = TARVISH_TRY(where_of(filter));
    auto lease = TARVISH_TRY(Lease::take(ledger));
    const int64_t limit = std::clamp<int64_t>(page.limit, 0, 1000);
    const int64_t offset = std::max<int64_t>(page.offset, 0);
    FilteredPage result;
    if (keeps_all(filter)) {
        if (auto summary = TARVISH_TRY(read_summary(*lease))) {
            result.page.total = summary->transactions;
            result.totals = std::move(summary->totals);
            const auto ids = TARVISH_TRY(page_ids(*lease, where, offset, limit));
            result.page.transactions = TARVISH_TRY(transactions_by_id(*lease, ids));
            TARVISH_TRY(attach_run_ids(*lease, result.page.transactions));
            return result;
        }
    }
    if (lease->backend() == Backend::postgresql) {
        auto summed = TARVISH_TRY(grouped(*lease, filter, where));
        result.page.total = summed.total;
        result.totals = std::move(summed.totals);
        const auto ids = TARVISH_TRY(page_ids(*lease, where, offset, limit));
        result.page.transactions = TARVISH_TRY(transactions_by_id(*lease, ids));
        TARVISH_TRY(attach_run_ids(*lease, result.page.transactions));
        return result;
    }
    auto scanned = TARVISH_TRY(scan(*lease, filter, where, offset, limit));
    result.page.total = scanned.total;
    result.totals = std::move(scanned.totals);
    result.page.transactions = TARVISH_TRY(transactions_by_id(*lease, scanned.ids));
    TARVISH_TRY(attach_run_ids(*lease, result.page.transactions));
    return result;
}

Result<TransactionPage> query_transactions(Ledger& ledger, const Filter& filter, const Page& page) {
    auto result = TARVISH_TRY(query_page(ledger, filter, page));
    return std::move(result.page);
}

Result<std::vector<CurrencyTotal>> totals(Ledger& ledger, const Filter& filter) {
    const auto where = TARVISH_TRY(where_of(filter));
    auto lease = TARVISH_TRY(Lease::take(ledger));
    if (keeps_all(filter)) {
        if (auto summary = TARVISH_TRY(read_summary(*lease))) {
            return std::move(summary->totals);
        }
    }
    auto scanned =
        TARVISH_TRY(lease->backend() == Backend::postgresql ? grouped(*lease, filter, where)
                                                            : scan(*lease, filter, where, 0, 0));
    return std::move(scanned.totals);
}

Result<std::vector<Statement>> statements_of(Connection& connection, const Filter& filter,
                                             const Where& where) {
    std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> spans;
    const auto add = [&](std::string_view provider, std::string_view currency,
                         std::string_view first, std::string_view last) {
        if (!filter.currency.empty() && currency != filter.currency) {
            return;
        }
        auto [at, fresh] = spans.try_emplace({std::string(provider), std::string(currency)},
                                             std::string(first), std::string(last));
        if (!fresh) {
            if (first < at->second.first) {
                at->second.first = first;
            }
            if (last > at->second.second) {
                at->second.second = last;
            }
        }
    };
    const std::string booked =
        (where.sql.empty() ? " WHERE " : where.sql + " AND ") + "t.booked <> 0 AND t.date <> ''";
    if (connection.backend() == Backend::postgresql) {
        // PostgreSQL groups in one pass; its client would otherwise receive every row.
        std::vector<Param> twice = where.params;
        twice.insert(twice.end(), where.params.begin(), where.params.end());
        const auto rows = TARVISH_TRY(connection.query(
            "SELECT t.provider, t.currency, MIN(t.date), MAX(t.date) FROM transactions t" + booked +
                " GROUP BY t.provider, t.currency UNION ALL SELECT t.provider, t.currency2, "
                "MIN(t.date), MAX(t.date) FROM transactions t" +
                booked + " AND t.currency2 IS NOT NULL GROUP BY t.provider, t.currency2",
            twice));
        for (const Row& row : rows) {
            add(as_text(row[0]), as_text(row[1]), as_text(row[2]), as_text(row[3]));
        }
    } else {
        // SQLite walks the date index once, keeping nothing but the spans.
        TARVISH_TRY(connection.each_row(
            "SELECT t.provider, t.currency, t.currency2, t.date FROM transactions t" + booked,
            where.params, [&](const RowView& row) {
                add(row.text(0), row.text(1), row.text(3), row.text(3));
                if (!row.is_null(2)) {
                    add(row.text(0), row.text(2), row.text(3), row.text(3));
                }
            }));
    }
    std::vector<Statement> statements;
    for (auto& [account, span] : spans) {
        statements.push_back(
            {account.first, account.second, std::move(span.first), std::move(span.second)});
    }
    return statements;
}

}  // namespace tarvish::ledger
