#include "store_rows.h"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "huge_pages.h"
#include "store.h"
#include "summary.h"

namespace tarvish::ledger {
namespace {

// Statement sizes in rows; a batch takes the smallest that holds what is left and
// repeats its last item to fill it, so each statement is prepared once per size.
constexpr std::array<size_t, 4> kBatchSizes = {1, 8, 64, 256};

size_t batch_size(size_t left, size_t largest) {
    for (const size_t size : kBatchSizes) {
        if (size >= left || size >= largest) {
            return std::min(size, largest);
        }
    }
    return std::min(kBatchSizes.back(), largest);
}

// Runs `head` + one `group` per item (joined by ", ") + `tail` over items
// [0, count), at most `largest` per statement. Only statements for which a repeated
// item changes nothing may use it. `bind` appends an item's values; `each` sees the
// rows each statement returns.
Result<void> batched(Connection& connection, size_t count, size_t largest, std::string_view head,
                     std::string_view group, std::string_view tail,
                     const std::function<void(size_t, std::vector<Param>&)>& bind,
                     const std::function<Result<void>(const std::vector<Row>&)>& each) {
    std::vector<Param> params;
    for (size_t start = 0; start < count;) {
        const size_t size = batch_size(count - start, largest);
        std::string sql(head);
        for (size_t i = 0; i < size; ++i) {
            if (i > 0) {
                sql += ", ";
            }
            sql += group;
        }
        sql += tail;
        params.clear();
        for (size_t i = 0; i < size; ++i) {
            bind(std::min(start + i, count - 1), params);
        }
        auto rows = connection.query(sql, params);
        if (!rows) {
            return fail(rows.error());
        }
        if (each) {
            if (auto seen = each(*rows); !seen) {
                return seen;
            }
        }
        start += size;
    }
    return {};
}

// Where each of a file's keys is: open addressing over views of the rows' own keys,
// as a 100,000-row file would otherwise allocate a node per key.
class KeyIndex {
public:
    explicit KeyIndex(size_t count) {
        size_t slots = 16;
        while (slots < count * 2) {
            slots *= 2;
        }
        m_slots.reserve(slots);
        prefer_huge_pages(m_slots);
        m_slots.resize(slots);
    }

    // The value of `key`, after giving it `value` if it had none; whether it did so.
    // Holds at most as many keys as the count it was made for, in twice the slots.
    std::pair<size_t, bool> emplace(std::string_view key, size_t value) {
        for (size_t at = slot_of(key);; at = (at + 1) & (m_slots.size() - 1)) {
            Slot& slot = m_slots[at];
            if (!slot.used) {
                slot = {key, value, true};
                return {value, true};
            }
            if (slot.key == key) {
                return {slot.value, false};
            }
        }
    }

    std::optional<size_t> find(std::string_view key) const {
        for (size_t at = slot_of(key);; at = (at + 1) & (m_slots.size() - 1)) {
            const Slot& slot = m_slots[at];
            if (!slot.used) {
                return std::nullopt;
            }
            if (slot.key == key) {
                return slot.value;
            }
        }
    }

private:
    struct Slot {
        std::string_view key;
        size_t value = 0;
        bool used = false;
    };
    size_t slot_of(std::string_view key) const {
        return std::hash<std::string_view>{}(key) & (m_slots.size() - 1);
    }
    std::vector<Slot> m_slots;
};

// New transactions from one file after which PostgreSQL's statistics are renewed.
constexpr size_t kAnalyzeAfter = 1000;

// The second leg of a transaction as stored.
struct Second {
    std::string amount;
    int64_t units = 0;
    int64_t scale = 0;
    std::string currency;
};

// One transaction the file names, as the row-by-row rules see it.
struct Target {
    std::string_view key;
    int64_t id = 0;      // 0 until a fresh one is inserted
    bool fresh = false;  // inserted with the values of row `first_row`
    size_t first_row = 0;
    std::string currency;     // of its amount; never changed by a row
    bool has_amount = false;  // whether it has an amount
    std::string layout;
    int64_t seen_ms = 0;
    std::optional<Second> second;
    bool second_changed = false;
    // What the ledger's sums counted of a known one before this file.
    bool booked_before = false;
    int64_t units_before = 0;
    int64_t scale_before = 0;
    std::optional<Second> second_before;
    std::optional<size_t> refreshed_by;  // the last row whose state it takes
};

// Text of a row's amounts, formatted once.
struct RowText {
    std::string amount;
    std::string amount2;
    std::string fee;
};

std::optional<Second> second_of(const ParsedRow& row, const RowText& text) {
    if (!row.second) {
        return std::nullopt;
    }
    return Second{text.amount2, row.second->amount.units,
                  static_cast<int64_t>(row.second->amount.scale), row.second->currency};
}

constexpr std::string_view kInsertHead =
    "INSERT INTO transactions (provider, tx_key, date, amount, amount_units, amount_scale, "
    "currency, amount2, amount2_units, amount2_scale, currency2, booked, fee, fee_currency, "
    "description, counterparty, provider_id, status, exchange_rate, layout, columns, "
    "column_set, search_text, seen_ms) VALUES ";
constexpr std::string_view kInsertGroup =
    "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertTail =
    " ON CONFLICT (provider, tx_key) DO NOTHING RETURNING id, tx_key";

struct Column {
    std::string_view name;
    std::string_view type;
};

// The columns a newer export of a transaction refreshes, then its second leg.
constexpr std::array<Column, 19> kRefreshColumns = {{
    {"date", "TEXT"},
    {"amount", "TEXT"},
    {"amount_units", "BIGINT"},
    {"amount_scale", "INTEGER"},
    {"booked", "INTEGER"},
    {"fee", "TEXT"},
    {"fee_currency", "TEXT"},
    {"description", "TEXT"},
    {"counterparty", "TEXT"},
    {"status", "TEXT"},
    {"exchange_rate", "TEXT"},
    {"columns", "TEXT"},
    {"column_set", "BIGINT"},
    {"search_text", "TEXT"},
    {"seen_ms", "BIGINT"},
    {"amount2", "TEXT"},
    {"amount2_units", "BIGINT"},
    {"amount2_scale", "INTEGER"},
    {"currency2", "TEXT"},
}};

struct UpdateSql {
    std::string head;
    std::string group;
    std::string tail;
    size_t largest = 1;
};

// An UPDATE of `columns` by id, with the id as each item's first value. PostgreSQL
// updates many rows from a VALUES list; SQLite, in the same process, one by one by
// its primary key.
UpdateSql update_sql(Backend backend, std::span<const Column> columns) {
    UpdateSql sql;
    if (backend == Backend::sqlite) {
        sql.head = "UPDATE transactions SET ";
        for (size_t i = 0; i < columns.size(); ++i) {
            sql.head +=
                (i > 0 ? ", " : "") + std::string(columns[i].name) + " = ?" + std::to_string(i + 2);
        }
        sql.tail = " WHERE id = ?1";
        return sql;
    }
    sql.head = "UPDATE transactions SET ";
    for (size_t i = 0; i < columns.size(); ++i) {
        sql.head += (i > 0 ? ", " : "") + std::string(columns[i].name) + " = v.column" +
                    std::to_string(i + 2);
    }
    sql.head += " FROM (VALUES ";
    // VALUES lists give their parameters no type of their own.
    sql.group = "(CAST(? AS BIGINT)";
    for (const Column& column : columns) {
        sql.group += ", CAST(? AS " + std::string(column.type) + ")";
    }
    sql.group += ")";
    sql.tail = ") AS v WHERE transactions.id = v.column1";
    sql.largest = kBatchSizes.back();
    return sql;
}

void bind_second(const std::optional<Second>& second, std::vector<Param>& params) {
    if (second) {
        params.push_back(Param::of(second->amount));
        params.push_back(Param::of(second->units));
        params.push_back(Param::of(second->scale));
        params.push_back(Param::of(second->currency));
    } else {
        params.insert(params.end(), 4, Param::null());
    }
}

// How the file changes the ledger's sums: what its transactions count for now, less
// what the known ones counted for before.
SummaryChange summary_change(const std::vector<Target>& targets, const std::vector<ParsedRow>& rows,
                             size_t fresh) {
    SummaryChange change;
    change.transactions = static_cast<int64_t>(fresh);
    const auto add_legs = [&](const std::string& currency, int64_t units, int64_t scale,
                              const std::optional<Second>& second, int64_t sign) {
        change.add_leg(currency, scale, units, sign);
        if (second) {
            change.add_leg(second->currency, second->scale, second->units, sign);
        }
    };
    for (const Target& target : targets) {
        if (!target.fresh) {
            if (!target.refreshed_by && !target.second_changed) {
                continue;
            }
            if (target.booked_before) {
                add_legs(target.currency, target.units_before, target.scale_before,
                         target.second_before, -1);
            }
        }
        const size_t index = target.refreshed_by.value_or(target.first_row);
        if (target.fresh || target.refreshed_by) {
            const ParsedRow& row = rows[index];
            if (row.booked && row.amount) {
                add_legs(target.currency, row.amount->amount.units, row.amount->amount.scale,
                         target.second, 1);
            }
        } else if (target.booked_before) {
            add_legs(target.currency, target.units_before, target.scale_before, target.second, 1);
        }
    }
    return change;
}

}  // namespace

Result<Counts> store_rows(Connection& connection, int64_t run_id, int64_t run_ms,
                          const std::string& provider, const ParsedFile& file) {
    const auto& rows = file.rows;
    std::vector<RowText> texts;
    texts.reserve(rows.size());
    prefer_huge_pages(texts);
    texts.resize(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].amount) {
            texts[i].amount = format_decimal(rows[i].amount->amount);
        }
        if (rows[i].second) {
            texts[i].amount2 = format_decimal(rows[i].second->amount);
        }
        if (rows[i].fee) {
            texts[i].fee = format_decimal(rows[i].fee->amount);
        }
    }

    // The transactions the file names, in order of first mention.
    std::vector<Target> targets;
    targets.reserve(rows.size());
    prefer_huge_pages(targets);
    std::vector<size_t> target_of(rows.size());
    KeyIndex by_key(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto [index, added] = by_key.emplace(rows[i].key, targets.size());
        if (added) {
            targets.emplace_back().key = rows[i].key;
        }
        target_of[i] = index;
    }

    // What the ledger already has of them.
    const Param provider_param = Param::of(provider);
    auto looked_up = batched(
        connection, targets.size(), kBatchSizes.back(),
        "SELECT id, tx_key, currency, amount, layout, seen_ms, amount2, amount2_units, "
        "amount2_scale, currency2, booked, amount_units, amount_scale FROM transactions WHERE "
        "provider = ? AND tx_key IN (",
        "?", ")",
        [&](size_t i, std::vector<Param>& params) {
            if (params.empty()) {
                params.push_back(provider_param);
            }
            params.push_back(Param::of(targets[i].key));
        },
        [&](const std::vector<Row>& found) -> Result<void> {
            for (const Row& row : found) {
                const auto index = by_key.find(as_text(row[1]));
                if (!index) {
                    return fail("the ledger answered with a transaction it was not asked for");
                }
                Target& target = targets[*index];
                target.id = as_int(row[0]);
                target.currency = as_text(row[2]);
                target.has_amount = !as_text(row[3]).empty();
                target.layout = as_text(row[4]);
                target.seen_ms = as_int(row[5]);
                if (row[9]) {
                    target.second =
                        Second{as_text(row[6]), as_int(row[7]), as_int(row[8]), *row[9]};
                }
                target.booked_before = as_int(row[10]) != 0;
                target.units_before = as_int(row[11]);
                target.scale_before = as_int(row[12]);
                target.second_before = target.second;
            }
            return {};
        });
    if (!looked_up) {
        return fail(looked_up.error());
    }

    // The file's column names, kept once for every row that has them.
    int64_t column_set = 0;
    {
        const std::string digest = sha256_hex(file.column_keys);
        const std::array<Param, 1> by_digest = {Param::of(digest)};
        auto found = connection.query("SELECT id FROM column_sets WHERE digest = ?", by_digest);
        if (!found) {
            return fail(found.error());
        }
        if (found->empty()) {
            const std::array<Param, 2> made = {Param::of(digest), Param::of(file.column_keys)};
            found = connection.query(
                "INSERT INTO column_sets (digest, keys) VALUES (?, ?) RETURNING id", made);
            if (!found || found->empty()) {
                return fail(found ? "a column set was not stored" : found.error());
            }
        }
        column_set = as_int(found->front()[0]);
    }
    const Param column_set_param = Param::of(column_set);

    // The rules, row by row, on what each transaction is at that point of the file.
    std::vector<size_t> fresh;
    for (size_t i = 0; i < rows.size(); ++i) {
        const ParsedRow& row = rows[i];
        Target& target = targets[target_of[i]];
        if (target.id == 0 && !target.fresh) {
            target.fresh = true;
            target.first_row = i;
            target.currency = row.amount ? row.amount->currency : "";
            target.has_amount = row.amount.has_value();
            target.layout = file.layout;
            target.seen_ms = run_ms;
            target.second = second_of(row, texts[i]);
            fresh.push_back(target_of[i]);
            continue;
        }
        // The same provider id in another currency is the other leg of a conversion,
        // as balance statements list each currency's side on its own line.
        if (row.amount && !row.second && !target.second && target.has_amount &&
            target.currency != row.amount->currency) {
            target.second =
                Second{texts[i].amount, row.amount->amount.units,
                       static_cast<int64_t>(row.amount->amount.scale), row.amount->currency};
            target.second_changed = true;
        } else if (!row.provider_id.empty() && row.amount && target.layout == file.layout &&
                   target.currency == row.amount->currency && run_ms >= target.seen_ms) {
            // A provider's row changes over time (a pending transfer completes or is
            // cancelled): the newest export of it holds its current state.
            target.refreshed_by = i;
            target.seen_ms = run_ms;
            if (row.second) {
                target.second = second_of(row, texts[i]);
                target.second_changed = true;
            }
        }
    }

    // SQLite numbers the new transactions itself, after the highest id it has: the
    // write lock is ours, so the ids are too, and no row has to come back.
    // A file that at least doubles the ledger loads faster into SQLite without its
    // date index, made again afterwards in one sort, than with that index updated row
    // by row. SQLite's readers keep seeing the index of their own snapshot.
    const bool own_ids = connection.backend() == Backend::sqlite;
    bool rebuild_index = false;
    int64_t highest_id = 0;
    if (own_ids && !fresh.empty()) {
        auto highest = connection.query("SELECT COALESCE(MAX(id), 0) FROM transactions", {});
        if (!highest) {
            return fail(highest.error());
        }
        highest_id = as_int(highest->front()[0]);
        for (size_t f = 0; f < fresh.size(); ++f) {
            targets[fresh[f]].id = highest_id + 1 + static_cast<int64_t>(f);
        }
        rebuild_index = static_cast<int64_t>(fresh.size()) >= highest_id;
        if (rebuild_index) {
            if (auto dropped = connection.script("DROP INDEX transactions_by_date"); !dropped) {
                return fail(dropped.error());
            }
        }
    }

    // New transactions, in file order so that their ids follow it.
    auto inserted = batched(
        connection, fresh.size(), kBatchSizes.back(),
        own_ids ? std::string(kInsertHead).replace(kInsertHead.find('(') + 1, 0, "id, ")
                : std::string(kInsertHead),
        own_ids ? "(?, " + std::string(kInsertGroup.substr(1)) : std::string(kInsertGroup),
        own_ids ? kInsertTail.substr(0, kInsertTail.find(" RETURNING")) : kInsertTail,
        [&](size_t f, std::vector<Param>& params) {
            const Target& target = targets[fresh[f]];
            const ParsedRow& row = rows[target.first_row];
            const RowText& text = texts[target.first_row];
            if (own_ids) {
                params.push_back(Param::of(target.id));
            }
            params.push_back(provider_param);
            params.push_back(Param::of(row.key));
            params.push_back(Param::of(row.date));
            params.push_back(Param::of(text.amount));
            params.push_back(Param::of(row.amount ? row.amount->amount.units : 0));
            params.push_back(
                Param::of(static_cast<int64_t>(row.amount ? row.amount->amount.scale : 0)));
            params.push_back(Param::of(row.amount ? std::string_view(row.amount->currency) : ""));
            if (row.second) {
                params.push_back(Param::of(text.amount2));
                params.push_back(Param::of(row.second->amount.units));
                params.push_back(Param::of(static_cast<int64_t>(row.second->amount.scale)));
                params.push_back(Param::of(row.second->currency));
            } else {
                params.insert(params.end(), 4, Param::null());
            }
            params.push_back(Param::of(static_cast<int64_t>(row.booked && row.amount ? 1 : 0)));
            params.push_back(Param::of(text.fee));
            params.push_back(Param::of(row.fee ? std::string_view(row.fee->currency) : ""));
            params.push_back(Param::of(row.description));
            params.push_back(Param::of(row.counterparty));
            params.push_back(Param::of(row.provider_id));
            params.push_back(Param::of(row.status));
            params.push_back(Param::of(row.exchange_rate));
            params.push_back(Param::of(file.layout));
            params.push_back(Param::of(row.column_values));
            params.push_back(column_set_param);
            params.push_back(Param::of(row.search_text));
            params.push_back(Param::of(run_ms));
        },
        [&](const std::vector<Row>& made) -> Result<void> {
            for (const Row& row : made) {
                const auto index = by_key.find(as_text(row[1]));
                if (!index) {
                    return fail("the ledger stored a transaction it was not given");
                }
                targets[*index].id = as_int(row[0]);
            }
            return {};
        });
    if (!inserted) {
        return fail(inserted.error());
    }
    // Writers hold the write lock, so nobody else can have taken a key.
    if (own_ids && !fresh.empty()) {
        const std::array<Param, 1> after = {Param::of(highest_id)};
        auto stored = connection.query("SELECT COUNT(*) FROM transactions WHERE id > ?", after);
        if (!stored) {
            return fail(stored.error());
        }
        if (as_int(stored->front()[0]) != static_cast<int64_t>(fresh.size())) {
            return fail("a new transaction was not stored");
        }
    }
    for (const size_t f : fresh) {
        if (targets[f].id == 0) {
            return fail("a new transaction was not stored");
        }
    }

    // Later rows' changes to transactions, new ones included.
    std::vector<size_t> refreshed;
    std::vector<size_t> second_only;
    for (size_t t = 0; t < targets.size(); ++t) {
        if (targets[t].refreshed_by) {
            refreshed.push_back(t);
        } else if (targets[t].second_changed) {
            second_only.push_back(t);
        }
    }
    const UpdateSql refresh = update_sql(connection.backend(), kRefreshColumns);
    auto refreshed_done = batched(
        connection, refreshed.size(), refresh.largest, refresh.head, refresh.group, refresh.tail,
        [&](size_t r, std::vector<Param>& params) {
            const Target& target = targets[refreshed[r]];
            const ParsedRow& row = rows[*target.refreshed_by];
            const RowText& text = texts[*target.refreshed_by];
            params.push_back(Param::of(target.id));
            params.push_back(Param::of(row.date));
            params.push_back(Param::of(text.amount));
            params.push_back(Param::of(row.amount->amount.units));
            params.push_back(Param::of(static_cast<int64_t>(row.amount->amount.scale)));
            params.push_back(Param::of(static_cast<int64_t>(row.booked ? 1 : 0)));
            params.push_back(Param::of(text.fee));
            params.push_back(Param::of(row.fee ? std::string_view(row.fee->currency) : ""));
            params.push_back(Param::of(row.description));
            params.push_back(Param::of(row.counterparty));
            params.push_back(Param::of(row.status));
            params.push_back(Param::of(row.exchange_rate));
            params.push_back(Param::of(row.column_values));
            params.push_back(column_set_param);
            params.push_back(Param::of(row.search_text));
            params.push_back(Param::of(run_ms));
            bind_second(target.second, params);
        },
        nullptr);
    if (!refreshed_done) {
        return fail(refreshed_done.error());
    }
    const UpdateSql leg =
        update_sql(connection.backend(), std::span<const Column>(kRefreshColumns).subspan(15));
    auto legs_done = batched(
        connection, second_only.size(), leg.largest, leg.head, leg.group, leg.tail,
        [&](size_t s, std::vector<Param>& params) {
            const Target& target = targets[second_only[s]];
            params.push_back(Param::of(target.id));
            bind_second(target.second, params);
        },
        nullptr);
    if (!legs_done) {
        return fail(legs_done.error());
    }

    if (rebuild_index) {
        if (auto made = connection.script(std::string(kSqliteDateIndex)); !made) {
            return fail(made.error());
        }
    }

    // Statistics first: with a table whose statistics autovacuum has just reset, each
    // link batch below was planned as a scan of the date index.
    const bool analyse =
        connection.backend() == Backend::postgresql && fresh.size() >= kAnalyzeAfter;
    if (analyse) {
        if (auto analysed = connection.script("ANALYZE transactions"); !analysed) {
            return fail(analysed.error());
        }
    }

    // Every transaction the file names remembers this run. The new ones that SQLite
    // numbered after the highest id are linked by one statement.
    const Param run_param = Param::of(run_id);
    std::vector<int64_t> to_link;
    to_link.reserve(targets.size());
    for (const Target& target : targets) {
        if (!own_ids || !target.fresh) {
            to_link.push_back(target.id);
        }
    }
    if (own_ids && !fresh.empty()) {
        const std::array<Param, 2> numbered = {run_param, Param::of(highest_id)};
        if (auto done = connection.query(
                "INSERT INTO transaction_runs (transaction_id, run_id) SELECT id, ? FROM "
                "transactions WHERE id > ?",
                numbered);
            !done) {
            return fail(done.error());
        }
    }
    auto linked = batched(
        connection, to_link.size(), kBatchSizes.back(),
        "INSERT INTO transaction_runs (transaction_id, run_id) VALUES ", "(?, ?)",
        " ON CONFLICT DO NOTHING",
        [&](size_t t, std::vector<Param>& params) {
            params.push_back(Param::of(to_link[t]));
            params.push_back(run_param);
        },
        nullptr);
    if (!linked) {
        return fail(linked.error());
    }

    if (analyse) {
        // Plans cached while the tables were small would scan them whole once they
        // have grown; fresh statistics replace those plans when this commits.
        if (auto analysed = connection.script("ANALYZE transaction_runs"); !analysed) {
            return fail(analysed.error());
        }
    }
    if (auto summed = apply_summary(connection, summary_change(targets, rows, fresh.size()));
        !summed) {
        return fail(summed.error());
    }

    Counts counts;
    counts.total = static_cast<int64_t>(rows.size());
    counts.fresh = static_cast<int64_t>(fresh.size());
    counts.known = static_cast<int64_t>(targets.size() - fresh.size());
    return counts;
}

}  // namespace tarvish::ledger
