/*
 * Answers filtered reads of the ledger: pages of transactions, per-currency totals and batches for
 * a full walk. A filter first becomes a WHERE clause with its bound values, and the queries append
 * their own conditions and parameters behind it. Totals come from the stored summary when the
 * filter keeps everything, and otherwise from an aggregate or a capped scan, both added up by the
 * same exact integer summing. A page is read newest first, and the ids of the runs are attached to
 * its transactions last.
 */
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

// Rows read per step of each_batch; a step that returns fewer is taken as the last one.
constexpr int64_t kBatch = 1000;
// Number of placeholders in the IN list of attach_run_ids, and so the most transactions one of its
// queries covers.
constexpr int64_t kRunIdChunk = 100;

// Whether the filter keeps every transaction, so that the kept sums answer for it.
bool keeps_all(const Filter& filter) {
    return filter.date_from.empty() && filter.date_to.empty() && filter.currency.empty() &&
           filter.text.empty() && filter.provider.empty();
}

// A date passes only if parse_date gives it back unchanged. The SQL compares dates as text, which
// follows the calendar only when both sides are written in the same fixed form.
bool is_iso_date(const std::string& text) {
    return parse_date(text) == text;
}

// Escapes LIKE's wildcards, so that the text matches only itself.
std::string like_pattern(std::string_view text) {
    // The outer percent signs let the text match anywhere. For example 5%_a becomes %5\%\_a%,
    // which relies on the ESCAPE clause that where_of writes.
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

// Fills run_ids of the given transactions in place, chunk by chunk. The run ids are appended, so
// the lists must be empty on entry.
Result<void> attach_run_ids(Connection& connection, std::vector<Transaction>& transactions) {
    // Holds pointers into the vector, which must therefore not grow or be reordered until the
    // function returns.
    std::map<int64_t, Transaction*> by_id;
    for (auto& transaction : transactions) {
        by_id.emplace(transaction.id, &transaction);
    }
    std::string sql =
        "SELECT transaction_id, run_id FROM transaction_runs WHERE transaction_id IN (";
    for (int64_t i = 0; i < kRunIdChunk; ++i) {
        sql += i == 0 ? "?" : ", ?";
    }
    // The order makes each run_ids list ascending, since all rows for one transaction come from
    // the same chunk.
    sql += ") ORDER BY run_id";
    for (size_t start = 0; start < transactions.size(); start += kRunIdChunk) {
        std::vector<Param> params;
        for (size_t i = 0; i < static_cast<size_t>(kRunIdChunk); ++i) {
            // The last chunk is padded with -1, so that one SQL text with a fixed number of
            // placeholders serves every chunk. With 130 transactions the second query binds 30 ids
            // and 70 times -1.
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

// transaction_from reads these columns by position, so a change of order or number here needs the
// same change there. The names are qualified, so a query using them must call the table t.
const std::string kTransactionColumns =
    "t.id, t.provider, t.tx_key, t.date, t.amount, t.currency, t.amount2, t.currency2, t.booked, "
    "t.fee, t.fee_currency, t.description, t.counterparty, t.provider_id, t.status, "
    "t.exchange_rate, t.layout, t.columns";

// Expects a row selected with kTransactionColumns.
Transaction transaction_from(const Row& row) {
    Transaction t;
    t.id = as_int(row[0]);
    t.provider = as_text(row[1]);
    t.key = as_text(row[2]);
    t.date = as_text(row[3]);
    t.amount = as_text(row[4]);
    t.currency = as_text(row[5]);
    // An unbooked transaction keeps its amount and currency but gets no postings. A booked one
    // gets one posting, and a second when amount2 is not null, as in a conversion.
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

// Placeholders are bound by position and the filter's values come first, so in the statement the
// extra ones must stand after the WHERE text.
std::vector<Param> Where::with(std::initializer_list<Param> more) const {
    std::vector<Param> all = params;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

// Each condition is pushed together with its values, in the same order, so that placeholders and
// parameters stay aligned. A filter with nothing set gives an empty sql, which each_batch tests
// for.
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
        // An empty date sorts before every written one and would pass an upper bound, so it is
        // excluded by name. A lower bound already drops it.
        conditions.push_back("t.date <= ? AND t.date <> ''");
        bind(filter.date_to);
    }
    if (!filter.currency.empty()) {
        // The condition has two placeholders, hence the value is bound twice. It keeps a
        // conversion when either side is in the currency.
        conditions.push_back("(t.currency = ? OR t.currency2 = ?)");
        bind(filter.currency);
        bind(filter.currency);
    }
    if (!filter.text.empty()) {
        conditions.push_back("t.search_text LIKE ? ESCAPE '\\'");
        // The case is folded before the wildcards are escaped, so the escapes are added to the
        // text that is really searched for.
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

// Walks the matching transactions in order of date and id, handing them on in batches until the
// callback returns false or the rows run out. Each query resumes behind the last row seen instead
// of using an offset, so later batches need not step over earlier ones. The run_ids are not filled
// here.
Result<void> each_batch(Connection& connection, const Where& where,
                        const std::function<bool(std::vector<Transaction>&)>& each) {
    const std::string sql = "SELECT " + kTransactionColumns + " FROM transactions t" +
                            (where.sql.empty() ? " WHERE " : where.sql + " AND ") +
                            "(t.date > ? OR (t.date = ? AND t.id > ?)) ORDER BY t.date, t.id "
                            "LIMIT ?";
    // An empty date with id 0 comes before any row with a positive id, so undated transactions are
    // visited too, and first.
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
        // The position and the full flag are taken before the callback runs, because it receives
        // the batch as mutable and may move from it or shrink it.
        last_date = batch.back().date;
        last_id = batch.back().id;
        // A short batch saves a further query. With exactly 1000 matches the batch is full, and
        // the next query, which returns no rows, ends the walk.
        const bool full = static_cast<int64_t>(batch.size()) == kBatch;
        if (!each(batch) || !full) {
            return {};
        }
    }
}

namespace {

// Exact per-currency sums of postings, added leg by leg.
class Sums {
public:
    // An empty currency in the filter means that every leg is added.
    explicit Sums(const Filter& filter) : m_currency(filter.currency) {}

    // False when a sum is no integer or leaves the range.
    bool add_leg(const std::string& currency, int64_t scale, std::string_view sum,
                 int64_t postings) {
        // A currency filter shows that currency's side of a conversion only.
        if (!m_currency.empty() && currency != m_currency) {
            return true;
        }
        int64_t value = 0;
        // The whole text has to be one integer that fits 64 bits: 12.5 stops at the point and is
        // refused, and so is an empty text.
        const auto [end, error] = std::from_chars(sum.data(), sum.data() + sum.size(), value);
        if (error != std::errc() || end != sum.data() + sum.size()) {
            return false;
        }
        m_postings[currency] += postings;
        // Units of different scales cannot be added as plain integers, so each pair of currency
        // and scale has its own sum, starting at zero.
        int64_t& total = m_units[{currency, static_cast<int>(scale)}];
        // The builtin reports true on overflow, so the negation gives false for a sum that left
        // the 64-bit range.
        return !__builtin_add_overflow(total, value, &total);
    }

    // Merges the sums of each currency over its scales, so EUR kept at scales 0 and 2 ends as one
    // EUR total. The maps are ordered, so the totals come out sorted by currency.
    Result<std::vector<CurrencyTotal>> result() const {
        std::map<std::string, Decimal> values;
        for (const auto& [key, sum] : m_units) {
            const std::string& currency = key.first;
            const auto added = add(values[currency], Decimal{sum, key.second});
            if (!added) {
                return fail("the total in " + currency + " is out of range");
            }
            values[currency] = *added;
        }
        std::vector<CurrencyTotal> totals;
        for (const auto& [currency, value] : values) {
            // The lookup cannot miss, because add_leg enters a currency in m_postings before it
            // touches m_units.
            totals.push_back({currency, format_decimal(value), m_postings.at(currency)});
        }
        return totals;
    }

private:
    std::string m_currency;
    std::map<std::pair<std::string, int>, int64_t> m_units;
    std::map<std::string, int64_t> m_postings;
};

struct Counted {
    int64_t total = 0;
    std::vector<CurrencyTotal> totals;
};

// The count and the sums of the matching transactions in one pass over them.
Result<Counted> count_and_sum(Connection& connection, const Filter& filter, const Where& where) {
    // Unbooked rows are counted but add nothing, so their amounts never take part in
    // a sum.
    auto rows = TARVISH_TRY(connection.query(
        "SELECT t.currency, t.amount_scale, SUM(CASE WHEN t.booked = 1 THEN t.amount_units "
        "ELSE 0 END), SUM(t.booked), COUNT(*), t.currency2, t.amount2_scale, SUM(CASE WHEN "
        "t.booked = 1 THEN t.amount2_units ELSE 0 END) FROM transactions t" +
            where.sql + " GROUP BY t.currency, t.amount_scale, t.currency2, t.amount2_scale",
        where.params));
    Counted counted;
    Sums sums(filter);
    for (const Row& row : rows) {
        // Counted before the booked test, so that unbooked transactions are part of the total. The
        // groups do not separate the two kinds: a group of 3 rows with 2 booked adds 3 to the
        // count and 2 to the postings.
        counted.total += as_int(row[4]);
        const int64_t booked = as_int(row[3]);
        if (booked == 0) {
            continue;
        }
        if (!sums.add_leg(as_text(row[0]), as_int(row[1]), as_text(row[2]), booked)) {
            return fail("the total in " + as_text(row[0]) + " is out of range");
        }
        // A null currency2 means there is no second leg. Otherwise the same rows post once more,
        // in the other currency.
        if (row[5] && !sums.add_leg(*row[5], as_int(row[6]), as_text(row[7]), booked)) {
            return fail("the total in " + *row[5] + " is out of range");
        }
    }
    counted.totals = TARVISH_TRY(sums.result());
    return counted;
}

// The transactions of `ids`, in that order.
Result<std::vector<Transaction>> transactions_by_id(Connection& connection,
                                                    const std::vector<int64_t>& ids) {
    constexpr size_t kChunk = 100;
    std::string sql = "SELECT " + kTransactionColumns + " FROM transactions t WHERE t.id IN (";
    for (size_t i = 0; i < kChunk; ++i) {
        sql += i == 0 ? "?" : ", ?";
    }
    sql += ")";
    // IN returns rows in no promised order, so they are collected by id here and then laid out in
    // the order of ids.
    std::map<int64_t, Transaction> found;
    for (size_t start = 0; start < ids.size(); start += kChunk) {
        std::vector<Param> params;
        for (size_t i = 0; i < kChunk; ++i) {
            // Padded with -1 as in attach_run_ids, to keep one SQL text for every chunk.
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
        // An id without a row is left out, so the result can be shorter than ids. The row is moved
        // out of the map, so ids must hold no duplicates.
        if (auto it = found.find(id); it != found.end()) {
            ordered.push_back(std::move(it->second));
        }
    }
    return ordered;
}

// The most matching transactions that query_page sums row by row in its default form; beyond that
// it uses the aggregate.
constexpr size_t kScanCap = 5000;

}  // namespace

// Gives one page together with the count and totals of all matches, not just those on the page.
// The scan_cap changes which queries are run, not what is asked of them.
Result<FilteredPage> query_page(Ledger& ledger, const Filter& filter, const Page& page,
                                size_t scan_cap) {
    const auto where = TARVISH_TRY(where_of(filter));
    auto lease = TARVISH_TRY(Lease::take(ledger));
    // A limit of 5000 becomes 1000, and a negative limit or offset becomes 0.
    const int64_t limit = std::clamp<int64_t>(page.limit, 0, 1000);
    const int64_t offset = std::max<int64_t>(page.offset, 0);
    FilteredPage result;
    // Unset means that the page needs its own query. Set but empty means that the page is known to
    // hold nothing.
    std::optional<std::vector<int64_t>> ids;
    if (keeps_all(filter)) {
        if (auto summary = TARVISH_TRY(read_summary(*lease))) {
            result.page.total = summary->transactions;
            result.totals = std::move(summary->totals);
        } else {
            auto counted = TARVISH_TRY(count_and_sum(*lease, filter, where));
            result.page.total = counted.total;
            result.totals = std::move(counted.totals);
        }
    } else {
        // A filter that keeps few transactions is answered from one pass over the
        // columns that the filter and the sums read, newest first: it gives the
        // count, the sums and the page's ids at once. When it keeps more, the count
        // and sums come from an aggregate instead, and the page's ids from the same
        // pass while they lie within it.
        const auto hot = TARVISH_TRY(lease->query(
            "SELECT t.id, t.booked, t.currency, t.amount_scale, t.amount_units, t.currency2, "
            "t.amount2_scale, t.amount2_units FROM transactions t" +
                where.sql + " ORDER BY t.date DESC, t.id DESC LIMIT ?",
            where.with({Param::of(static_cast<int64_t>(scan_cap) + 1)})));
        // The query asked for one row more than the cap, so a size within the cap proves that all
        // matches were read. With a cap of 5000, a size of 5001 only says that there are more.
        if (hot.size() <= scan_cap) {
            Sums sums(filter);
            for (const Row& row : hot) {
                if (as_int(row[1]) == 0) {
                    continue;
                }
                if (!sums.add_leg(as_text(row[2]), as_int(row[3]), as_text(row[4]), 1)) {
                    return fail("the total in " + as_text(row[2]) + " is out of range");
                }
                if (row[5] && !sums.add_leg(*row[5], as_int(row[6]), as_text(row[7]), 1)) {
                    return fail("the total in " + *row[5] + " is out of range");
                }
            }
            result.page.total = static_cast<int64_t>(hot.size());
            result.totals = TARVISH_TRY(sums.result());
        } else {
            auto counted = TARVISH_TRY(count_and_sum(*lease, filter, where));
            result.page.total = counted.total;
            result.totals = std::move(counted.totals);
        }
        // Even a cut-off scan holds the newest rows in page order, so a page ending inside it can
        // use its ids. With 5001 rows read and a limit of 50, offset 4950 ends at 5000 and fits,
        // while 4960 ends at 5010 and needs its own query.
        if (hot.size() <= scan_cap || offset + limit <= static_cast<int64_t>(hot.size())) {
            ids.emplace();
            // An offset behind the last match adds no id, which gives an empty page with the count
            // and totals still filled in.
            for (auto i = static_cast<size_t>(offset);
                 i < hot.size() && i < static_cast<size_t>(offset + limit); ++i) {
                ids->push_back(as_int(hot[i][0]));
            }
        }
    }
    if (ids) {
        result.page.transactions = TARVISH_TRY(transactions_by_id(*lease, *ids));
    } else {
        // Sorted exactly like the scan above, so that pages from either source join up. The id
        // settles the order among equal dates; without it a row could show up on two pages or on
        // none.
        for (const Row& row : TARVISH_TRY(
                 lease->query("SELECT " + kTransactionColumns + " FROM transactions t" + where.sql +
                                  " ORDER BY t.date DESC, t.id DESC LIMIT ? OFFSET ?",
                              where.with({Param::of(limit), Param::of(offset)})))) {
            result.page.transactions.push_back(transaction_from(row));
        }
    }
    // Has to come after the page is complete, since it works through pointers into this vector.
    TARVISH_TRY(attach_run_ids(*lease, result.page.transactions));
    return result;
}

Result<FilteredPage> query_page(Ledger& ledger, const Filter& filter, const Page& page) {
    return query_page(ledger, filter, page, kScanCap);
}

// Runs the full page query and passes on only its page, whose total is still the count of all
// matches.
Result<TransactionPage> query_transactions(Ledger& ledger, const Filter& filter, const Page& page) {
    auto result = TARVISH_TRY(query_page(ledger, filter, page));
    return std::move(result.page);
}

// Takes the same two sources as query_page, the stored summary or else the aggregate, but without
// the capped scan, as no page ids are needed.
Result<std::vector<CurrencyTotal>> totals(Ledger& ledger, const Filter& filter) {
    const auto where = TARVISH_TRY(where_of(filter));
    auto lease = TARVISH_TRY(Lease::take(ledger));
    if (keeps_all(filter)) {
        if (auto summary = TARVISH_TRY(read_summary(*lease))) {
            return std::move(summary->totals);
        }
    }
    auto counted = TARVISH_TRY(count_and_sum(*lease, filter, where));
    return std::move(counted.totals);
}

}  // namespace tarvish::ledger
