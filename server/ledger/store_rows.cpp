// Writing a file's rows into the ledger chunk by chunk, de-duplicated against what it
// holds, all inside the caller's transaction.

#include "store_rows.h"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "batches.h"
#include "core/try.h"
#include "decimal.h"
#include "row_keys.h"
#include "store.h"
#include "summary.h"

namespace tarvish::ledger {
namespace {

// Where each of a chunk's keys is: open addressing over views of the rows' own keys,
// which allocate no node per key.
class KeyIndex {
public:
    explicit KeyIndex(size_t count) {
        size_t slots = 16;
        while (slots < count * 2) {
            slots *= 2;
        }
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

constexpr int64_t kAnalyzeAfter = 1000;

// The second leg of a transaction as stored.
struct Second {
    std::string amount;
    int64_t units = 0;
    int64_t scale = 0;
    std::string currency;
};

// One transaction a chunk names, as the row-by-row rules see it.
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
    // What the ledger's sums counted of a known one before this chunk.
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

// How a chunk changes the ledger's sums: what its transactions count for now, less
// what the ones the ledger had counted for before the chunk.
SummaryChange summary_change(const std::vector<Target>& targets, std::span<const ParsedRow> rows,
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
// Renews PostgreSQL's statistics each time the file's new transactions have doubled:
// with a table whose statistics autovacuum has just reset, each link batch was planned
// as a scan of the date index.
Result<void> renew_statistics(Connection& connection, StoreState& state) {
    if (connection.backend() != Backend::postgresql ||
        state.fresh < std::max<int64_t>(kAnalyzeAfter, 2 * state.analysed_at)) {
        return {};
    }
    state.analysed_at = state.fresh;
    return connection.script("ANALYZE transactions");
}

// `values` as a PostgreSQL array literal of text.
std::string text_array(std::span<const std::string_view> values) {
    std::string out = "{";
    for (const std::string_view value : values) {
        if (out.size() > 1) {
            out += ',';
        }
        out += '"';
        for (const char c : value) {
            if (c == '"' || c == '\\') {
                out += '\\';
            }
            out += c;
        }
        out += '"';
    }
    out += '}';
    return out;
}

// PostgreSQL takes a chunk's new transactions by COPY into this table, then inserts
// them all at once; the values every row of a file shares are added by the INSERT.
constexpr std::string_view kStagingTable =
    "CREATE TEMP TABLE IF NOT EXISTS ingest_new (seq BIGINT NOT NULL, tx_key TEXT NOT NULL, "
    "date TEXT NOT NULL, amount TEXT NOT NULL, amount_units BIGINT NOT NULL, amount_scale "
    "INTEGER NOT NULL, currency TEXT NOT NULL, amount2 TEXT, amount2_units BIGINT, "
    "amount2_scale INTEGER, currency2 TEXT, booked INTEGER NOT NULL, fee TEXT NOT NULL, "
    "fee_currency TEXT NOT NULL, description TEXT NOT NULL, counterparty TEXT NOT NULL, "
    "provider_id TEXT NOT NULL, status TEXT NOT NULL, exchange_rate TEXT NOT NULL, columns "
    "TEXT NOT NULL, search_text TEXT NOT NULL)";
constexpr std::string_view kStagedColumns =
    "tx_key, date, amount, amount_units, amount_scale, currency, amount2, amount2_units, "
    "amount2_scale, currency2, booked, fee, fee_currency, description, counterparty, "
    "provider_id, status, exchange_rate";
constexpr std::string_view kInsertStaged =
    "INSERT INTO transactions (provider, tx_key, date, amount, amount_units, amount_scale, "
    "currency, amount2, amount2_units, amount2_scale, currency2, booked, fee, fee_currency, "
    "description, counterparty, provider_id, status, exchange_rate, layout, columns, "
    "column_set, search_text, seen_ms) SELECT CAST(? AS TEXT), tx_key, date, amount, "
    "amount_units, amount_scale, currency, amount2, amount2_units, amount2_scale, currency2, "
    "booked, fee, fee_currency, description, counterparty, provider_id, status, "
    "exchange_rate, CAST(? AS TEXT), columns, CAST(? AS BIGINT), search_text, CAST(? AS "
    "BIGINT) FROM ingest_new ORDER BY seq ON CONFLICT (provider, tx_key) DO NOTHING RETURNING "
    "id, tx_key";

// One new transaction as a line of COPY's text format, in the staged columns' order.
void append_staged(std::string& out, size_t seq, const ParsedRow& row, const RowText& text) {
    const auto field = [&](std::string_view value) {
        out += '\t';
        append_copy_field(out, value);
    };
    const auto number = [&](int64_t value) {
        out += '\t';
        out += std::to_string(value);
    };
    out += std::to_string(seq);
    field(row.key);
    field(row.date);
    field(text.amount);
    number(row.amount ? row.amount->amount.units : 0);
    number(row.amount ? row.amount->amount.scale : 0);
    field(row.amount ? std::string_view(row.amount->currency) : "");
    if (row.second) {
        field(text.amount2);
        number(row.second->amount.units);
        number(row.second->amount.scale);
        field(row.second->currency);
    } else {
        for (int i = 0; i < 4; ++i) {
            out += '\t';
            append_copy_null(out);
        }
    }
    number(row.booked && row.amount ? 1 : 0);
    field(text.fee);
    field(row.fee ? std::string_view(row.fee->currency) : "");
    field(row.description);
    field(row.counterparty);
    field(row.provider_id);
    field(row.status);
    field(row.exchange_rate);
    field(row.column_values);
    field(row.search_text);
    out += '\n';
}

// Copies the chunk's new transactions into the staging table, emptied first.
Result<void> stage_fresh(Connection& connection, const std::vector<Target>& targets,
                         const std::vector<size_t>& fresh, std::span<const ParsedRow> rows,
                         const std::vector<RowText>& texts) {
    TARVISH_TRY(connection.script("TRUNCATE ingest_new"));
    return connection.copy_in("COPY ingest_new (seq, " + std::string(kStagedColumns) +
                                  ", columns, search_text) FROM STDIN",
                              fresh.size(), [&](size_t f, std::string& out) {
                                  const size_t first = targets[fresh[f]].first_row;
                                  append_staged(out, f, rows[first], texts[first]);
                              });
}
}  // namespace

Result<StoreState> begin_store(Connection& connection, int64_t run_id, int64_t run_ms,
                               const std::string& provider, const std::string& layout,
                               const std::string& column_keys, int64_t rows) {
    StoreState state;
    state.run_id = run_id;
    state.run_ms = run_ms;
    state.provider = provider;
    state.layout = layout;
    // The file's column names, kept once for every row that has them.
    const std::string digest = short_digest_hex(column_keys);
    const std::array<Param, 1> by_digest = {Param::of(digest)};
    auto found =
        TARVISH_TRY(connection.query("SELECT id FROM column_sets WHERE digest = ?", by_digest));
    if (found.empty()) {
        const std::array<Param, 2> made = {Param::of(digest), Param::of(column_keys)};
        found = TARVISH_TRY(connection.query(
            "INSERT INTO column_sets (digest, keys) VALUES (?, ?) RETURNING id", made));
        if (found.empty()) {
            return fail("a column set was not stored");
        }
    }
    state.column_set = as_int(found.front()[0]);

    // PostgreSQL's staging table lives as long as the connection.
    if (connection.backend() == Backend::postgresql) {
        TARVISH_TRY(connection.script(std::string(kStagingTable)));
    }

    // SQLite numbers the new transactions itself, after the highest id it has: the
    // write lock is ours, so the ids are too, and no row has to come back.
    // A file that at least doubles the ledger loads faster into SQLite without its
    // date index, made again afterwards in one sort, than with that index updated row
    // by row. SQLite's readers keep seeing the index of their own snapshot.
    state.own_ids = connection.backend() == Backend::sqlite;
    if (state.own_ids) {
        const auto highest =
            TARVISH_TRY(connection.query("SELECT COALESCE(MAX(id), 0) FROM transactions", {}));
        state.highest_id = as_int(highest.front()[0]);
        state.rebuild_index = rows > 0 && rows >= state.highest_id;
        if (state.rebuild_index) {
            TARVISH_TRY(connection.script("DROP INDEX transactions_by_date"));
        }
    }
    return state;
}

Result<void> store_chunk(Connection& connection, StoreState& state,
                         std::span<const ParsedRow> rows) {
    std::vector<RowText> texts(rows.size());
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

    // The transactions the chunk names, in order of first mention.
    std::vector<Target> targets;
    targets.reserve(rows.size());
    std::vector<size_t> target_of(rows.size());
    KeyIndex by_key(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto [index, added] = by_key.emplace(rows[i].key, targets.size());
        if (added) {
            targets.emplace_back().key = rows[i].key;
        }
        target_of[i] = index;
    }

    // What the ledger already has of them, earlier chunks of the file included.
    const Param provider_param = Param::of(state.provider);
    const auto take_known = [&](const std::vector<Row>& found) -> Result<void> {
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
                target.second = Second{as_text(row[6]), as_int(row[7]), as_int(row[8]), *row[9]};
            }
            target.booked_before = as_int(row[10]) != 0;
            target.units_before = as_int(row[11]);
            target.scale_before = as_int(row[12]);
            target.second_before = target.second;
        }
        return {};
    };
    constexpr std::string_view kKnownHead =
        "SELECT id, tx_key, currency, amount, layout, seen_ms, amount2, amount2_units, "
        "amount2_scale, currency2, booked, amount_units, amount_scale FROM transactions WHERE "
        "provider = ? AND tx_key ";
    const bool postgresql = connection.backend() == Backend::postgresql;
    if (postgresql) {
        // One statement for the whole chunk, its keys as one array.
        std::vector<std::string_view> keys;
        keys.reserve(targets.size());
        for (const Target& target : targets) {
            keys.push_back(target.key);
        }
        const std::string array = text_array(keys);
        const std::array<Param, 2> params = {provider_param, Param::of(array)};
        const auto known = TARVISH_TRY(
            connection.query(std::string(kKnownHead) + "= ANY (CAST(? AS TEXT[]))", params));
        TARVISH_TRY(take_known(known));
    } else {
        TARVISH_TRY(batched(
            connection, targets.size(), kBatchSizes.back(), std::string(kKnownHead) + "IN (", "?",
            ")",
            [&](size_t i, std::vector<Param>& params) {
                if (params.empty()) {
                    params.push_back(provider_param);
                }
                params.push_back(Param::of(targets[i].key));
            },
            take_known));
    }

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
            target.layout = state.layout;
            target.seen_ms = state.run_ms;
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
        } else if (!row.provider_id.empty() && row.amount && target.layout == state.layout &&
                   target.currency == row.amount->currency && state.run_ms >= target.seen_ms) {
            // A provider's row changes over time (a pending transfer completes or is
            // cancelled): the newest export of it holds its current state.
            target.refreshed_by = i;
            target.seen_ms = state.run_ms;
            if (row.second) {
                target.second = second_of(row, texts[i]);
                target.second_changed = true;
            }
        }
    }

    // New transactions, in file order so that their ids follow it.
    const bool own_ids = state.own_ids;
    if (own_ids) {
        for (size_t f = 0; f < fresh.size(); ++f) {
            targets[fresh[f]].id = state.highest_id + state.fresh + 1 + static_cast<int64_t>(f);
        }
    }
    const Param column_set_param = Param::of(state.column_set);
    const Param run_ms_param = Param::of(state.run_ms);
    const Param layout_param = Param::of(state.layout);
    const auto take_made = [&](const std::vector<Row>& made) -> Result<void> {
        for (const Row& row : made) {
            const auto index = by_key.find(as_text(row[1]));
            if (!index) {
                return fail("the ledger stored a transaction it was not given");
            }
            targets[*index].id = as_int(row[0]);
        }
        return {};
    };
    if (postgresql && !fresh.empty()) {
        TARVISH_TRY(stage_fresh(connection, targets, fresh, rows, texts));
        const std::array<Param, 4> constants = {provider_param, layout_param, column_set_param,
                                                run_ms_param};
        const auto made = TARVISH_TRY(connection.query(std::string(kInsertStaged), constants));
        TARVISH_TRY(take_made(made));
    } else if (!postgresql) {
        TARVISH_TRY(batched(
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
                params.push_back(
                    Param::of(row.amount ? std::string_view(row.amount->currency) : ""));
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
                params.push_back(layout_param);
                params.push_back(Param::of(row.column_values));
                params.push_back(column_set_param);
                params.push_back(Param::of(row.search_text));
                params.push_back(run_ms_param);
            },
            take_made));
    }
    // Writers hold the write lock, so nobody else can have taken a key; SQLite's own
    // numbering is checked once the file is stored.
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
    TARVISH_TRY(batched(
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
            params.push_back(run_ms_param);
            bind_second(target.second, params);
        },
        nullptr));
    const UpdateSql leg =
        update_sql(connection.backend(), std::span<const Column>(kRefreshColumns).subspan(15));
    TARVISH_TRY(batched(
        connection, second_only.size(), leg.largest, leg.head, leg.group, leg.tail,
        [&](size_t s, std::vector<Param>& params) {
            const Target& target = targets[second_only[s]];
            params.push_back(Param::of(target.id));
            bind_second(target.second, params);
        },
        nullptr));

    state.rows += static_cast<int64_t>(rows.size());
    state.fresh += static_cast<int64_t>(fresh.size());
    TARVISH_TRY(renew_statistics(connection, state));

    // Every transaction the file names remembers this run; those that SQLite numbered
    // for this file are linked by one statement at its end.
    std::vector<int64_t> to_link;
    to_link.reserve(targets.size());
    for (const Target& target : targets) {
        if (!own_ids || target.id <= state.highest_id) {
            to_link.push_back(target.id);
        }
    }
    const Param run_param = Param::of(state.run_id);
    if (postgresql) {
        std::string ids = "{";
        for (const int64_t id : to_link) {
            ids += (ids.size() > 1 ? "," : "") + std::to_string(id);
        }
        ids += '}';
        const std::array<Param, 2> params = {Param::of(ids), run_param};
        TARVISH_TRY(connection.query(
            "INSERT INTO transaction_runs (transaction_id, run_id) SELECT UNNEST(CAST(? AS "
            "BIGINT[])), CAST(? AS BIGINT) ON CONFLICT DO NOTHING",
            params));
        to_link.clear();
    }
    TARVISH_TRY(batched(
        connection, to_link.size(), kBatchSizes.back(),
        "INSERT INTO transaction_runs (transaction_id, run_id) VALUES ", "(?, ?)",
        " ON CONFLICT DO NOTHING",
        [&](size_t t, std::vector<Param>& params) {
            params.push_back(Param::of(to_link[t]));
            params.push_back(run_param);
        },
        nullptr));
    return apply_summary(connection, summary_change(targets, rows, fresh.size()));
}

Result<Counts> finish_store(Connection& connection, StoreState& state) {
    const Param run_param = Param::of(state.run_id);
    if (state.own_ids && state.fresh > 0) {
        const std::array<Param, 1> after = {Param::of(state.highest_id)};
        const auto stored =
            TARVISH_TRY(connection.query("SELECT COUNT(*) FROM transactions WHERE id > ?", after));
        if (as_int(stored.front()[0]) != state.fresh) {
            return fail("a new transaction was not stored");
        }
        const std::array<Param, 2> numbered = {run_param, Param::of(state.highest_id)};
        TARVISH_TRY(connection.query(
            "INSERT INTO transaction_runs (transaction_id, run_id) SELECT id, ? FROM "
            "transactions WHERE id > ?",
            numbered));
    }
    if (state.rebuild_index) {
        TARVISH_TRY(connection.script(std::string(kSqliteDateIndex)));
    }
    if (connection.backend() == Backend::postgresql && state.fresh >= kAnalyzeAfter) {
        // Plans cached while the tables were small would scan them whole once they
        // have grown; fresh statistics replace those plans when this commits.
        TARVISH_TRY(connection.script("ANALYZE transaction_runs"));
    }
    const std::array<Param, 1> by_run = {run_param};
    const auto linked = TARVISH_TRY(
        connection.query("SELECT COUNT(*) FROM transaction_runs WHERE run_id = ?", by_run));
    Counts counts;
    counts.total = state.rows;
    counts.fresh = state.fresh;
    counts.known = as_int(linked.front()[0]) - state.fresh;
    return counts;
}

}  // namespace tarvish::ledger
