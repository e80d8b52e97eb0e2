#include "store.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "core/try.h"

namespace tarvish::ledger {
namespace {

// Each migration is applied once, in order; a database records how many it has.
// "{id}" is the back end's auto-numbered key column. Some steps differ by back end.
struct Migration {
    std::string_view both;
    std::string_view sqlite = {};
    std::string_view postgresql = {};
    bool sqlite_date_index = false;  // then makes SQLite's index in date order
    // Then, where the server may, this on PostgreSQL; without it the schema stays as
    // it is and the migration goes on.
    std::string_view postgresql_optional = {};
};

// PostgreSQL answers the text filter from a trigram index where the pg_trgm extension
// (shipped with Debian's PostgreSQL server) is installed or may be: a search of 3 or
// more characters then reads the rows that contain its trigrams instead of all of them.
// LIKE still decides each match, so the results are the same with or without it.
constexpr std::string_view kTrigramIndex = R"sql(
CREATE EXTENSION IF NOT EXISTS pg_trgm;
CREATE INDEX transactions_search ON transactions USING gin (search_text gin_trgm_ops);
)sql";

// SQLite reads a filtered page, its count and its totals from one index in date
// order that carries every column the filters and the sums use, instead of from the
// wide rows. PostgreSQL keeps its separate indexes: its index-only scans depend on
// the visibility map, and its index entries have a size limit that long texts break.
// The links of transactions to runs live in their key's own b-tree on SQLite, one
// b-tree fewer to write for every row an upload brings.
constexpr std::string_view kMigration3Sqlite = R"sql(
DROP INDEX transactions_date;
DROP INDEX transactions_currency;
DROP INDEX transactions_currency2;
CREATE TABLE transaction_runs_keyed (
  transaction_id BIGINT NOT NULL REFERENCES transactions (id) ON DELETE CASCADE,
  run_id BIGINT NOT NULL REFERENCES runs (id) ON DELETE CASCADE,
  PRIMARY KEY (transaction_id, run_id)
) WITHOUT ROWID;
INSERT INTO transaction_runs_keyed (transaction_id, run_id)
  SELECT transaction_id, run_id FROM transaction_runs;
DROP TABLE transaction_runs;
ALTER TABLE transaction_runs_keyed RENAME TO transaction_runs;
CREATE INDEX transaction_runs_run ON transaction_runs (run_id);
)sql";

// PostgreSQL checks a foreign key row by row, with a lock on the row it names, which
// cost an upload more than writing its links. The ledger keeps the links whole itself:
// runs are never deleted, and a run's links go with the transactions only it brought.
constexpr std::string_view kLinksWithoutChecks = R"sql(
ALTER TABLE transaction_runs DROP CONSTRAINT IF EXISTS transaction_runs_transaction_id_fkey;
ALTER TABLE transaction_runs DROP CONSTRAINT IF EXISTS transaction_runs_run_id_fkey;
)sql";

constexpr std::array<Migration, 6> kMigrations = {{
    {R"sql(
CREATE TABLE runs (
  id {id},
  stored_name TEXT NOT NULL UNIQUE,
  original_name TEXT NOT NULL,
  kind TEXT NOT NULL,
  provider TEXT NOT NULL,
  time_ms BIGINT NOT NULL,
  bytes BIGINT NOT NULL,
  received_at TEXT NOT NULL,
  layout TEXT NOT NULL DEFAULT '',
  rows_total BIGINT NOT NULL DEFAULT 0,
  rows_new BIGINT NOT NULL DEFAULT 0,
  rows_known BIGINT NOT NULL DEFAULT 0,
  error TEXT,
  error_line BIGINT NOT NULL DEFAULT 0,
  report TEXT,
  report_run_id BIGINT,
  removed INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX runs_provider_time ON runs (provider, time_ms);
CREATE INDEX runs_time ON runs (time_ms, id);
CREATE TABLE transactions (
  id {id},
  provider TEXT NOT NULL,
  tx_key TEXT NOT NULL,
  date TEXT NOT NULL,
  amount TEXT NOT NULL,
  amount_units BIGINT NOT NULL,
  amount_scale INTEGER NOT NULL,
  currency TEXT NOT NULL,
  amount2 TEXT,
  amount2_units BIGINT,
  amount2_scale INTEGER,
  currency2 TEXT,
  booked INTEGER NOT NULL,
  fee TEXT NOT NULL,
  fee_currency TEXT NOT NULL,
  description TEXT NOT NULL,
  counterparty TEXT NOT NULL,
  provider_id TEXT NOT NULL,
  status TEXT NOT NULL,
  exchange_rate TEXT NOT NULL,
  layout TEXT NOT NULL,
  columns TEXT NOT NULL,
  search_text TEXT NOT NULL,
  seen_ms BIGINT NOT NULL,
  UNIQUE (provider, tx_key)
);
CREATE INDEX transactions_date ON transactions (date, id);
CREATE TABLE transaction_runs (
  transaction_id BIGINT NOT NULL REFERENCES transactions (id) ON DELETE CASCADE,
  run_id BIGINT NOT NULL REFERENCES runs (id) ON DELETE CASCADE,
  PRIMARY KEY (transaction_id, run_id)
);
CREATE INDEX transaction_runs_run ON transaction_runs (run_id);
)sql"},
    // The unfiltered ledger's size and per-currency sums, kept up to date by every
    // write so that the ledger page need not add up the whole table.
    {R"sql(
CREATE TABLE ledger_totals (
  currency TEXT NOT NULL,
  scale INTEGER NOT NULL,
  units BIGINT NOT NULL,
  postings BIGINT NOT NULL,
  PRIMARY KEY (currency, scale)
);
CREATE TABLE ledger_size (
  transactions BIGINT NOT NULL,
  exact INTEGER NOT NULL
);
INSERT INTO ledger_totals (currency, scale, units, postings)
  SELECT currency, scale, SUM(units), SUM(postings) FROM (
    SELECT currency, amount_scale AS scale, amount_units AS units, 1 AS postings
      FROM transactions WHERE booked = 1
    UNION ALL
    SELECT currency2, amount2_scale, amount2_units, 1
      FROM transactions WHERE booked = 1 AND currency2 IS NOT NULL) legs
  GROUP BY currency, scale;
INSERT INTO ledger_size (transactions, exact) SELECT COUNT(*), 1 FROM transactions;
-- The currency filter looks at both legs; a second leg is rare.
CREATE INDEX transactions_currency ON transactions (currency, date);
CREATE INDEX transactions_currency2 ON transactions (currency2, date) WHERE currency2 IS NOT NULL;
)sql"},
    // A row keeps its values only; the column names of its file are kept once.
    {R"sql(
CREATE TABLE column_sets (
  id {id},
  digest TEXT NOT NULL UNIQUE,
  keys TEXT NOT NULL
);
ALTER TABLE transactions ADD COLUMN column_set BIGINT;
)sql",
     kMigration3Sqlite,
     {},
     true,
     kTrigramIndex},
    // A run tells how many of its rows repeated an earlier row exactly and were merged.
    {R"sql(
ALTER TABLE runs ADD COLUMN rows_merged BIGINT NOT NULL DEFAULT 0;
ALTER TABLE runs ADD COLUMN merged_line BIGINT NOT NULL DEFAULT 0;
)sql"},
    // An upload is answered once stored and read afterwards; until its reading has been
    // committed its run says so, and a start after a crash reads it again.
    {R"sql(
ALTER TABLE runs ADD COLUMN reading INTEGER NOT NULL DEFAULT 0;
)sql"},
    {{}, {}, kLinksWithoutChecks},
}};

std::string with_id_column(std::string_view sql, Backend backend) {
    const std::string_view id = backend == Backend::sqlite
                                    ? "INTEGER PRIMARY KEY"
                                    : "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY";
    std::string out;
    size_t pos = 0;
    while (true) {
        const size_t found = sql.find("{id}", pos);
        out.append(sql.substr(pos, found - pos));
        if (found == std::string_view::npos) {
            return out;
        }
        out.append(id);
        pos = found + 4;
    }
}

}  // namespace

namespace {

// Leases this thread holds, of any ledger.
thread_local int t_leases_held = 0;

// Closes the connections that have waited longer than their life, oldest first, and
// hands back to the system the memory their caches held.
void let_go_of_old(Ledger& ledger, std::unique_lock<std::mutex>& lock) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Connection>> closing;
    std::erase_if(ledger.idle, [&](Ledger::Idle& idle) {
        if (now - idle.since < kIdleConnectionLife) {
            return false;
        }
        closing.push_back(std::move(idle.connection));
        return true;
    });
    if (!closing.empty()) {
        lock.unlock();
        closing.clear();
        ::malloc_trim(0);
        lock.lock();
    }
}

}  // namespace

Result<Lease> Lease::take(Ledger& ledger) {
    {
        std::unique_lock lock(ledger.pool_mutex);
        if (t_leases_held == 0) {
            ledger.pool_freed.wait(lock, [&] { return ledger.in_use < kMostConnections; });
        }
        let_go_of_old(ledger, lock);
        ++ledger.in_use;
        ++t_leases_held;
        if (!ledger.idle.empty()) {
            auto connection = std::move(ledger.idle.back().connection);
            ledger.idle.pop_back();
            return Lease(ledger, std::move(connection));
        }
    }
    auto connection = connect(ledger.backend, ledger.target);
    if (!connection) {
        std::lock_guard lock(ledger.pool_mutex);
        --ledger.in_use;
        --t_leases_held;
        ledger.pool_freed.notify_one();
        return fail(connection.error());
    }
    return Lease(ledger, std::move(*connection));
}

Lease::~Lease() {
    if (!m_ledger) {
        return;
    }
    std::unique_ptr<Connection> closing;
    {
        std::unique_lock lock(m_ledger->pool_mutex);
        --m_ledger->in_use;
        --t_leases_held;
        if (m_connection && m_connection->healthy() &&
            m_ledger->idle.size() < kMostIdleConnections) {
            m_ledger->idle.push_back({std::move(m_connection), std::chrono::steady_clock::now()});
        } else {
            closing = std::move(m_connection);
        }
        let_go_of_old(*m_ledger, lock);
    }
    m_ledger->pool_freed.notify_one();
    if (closing) {
        closing.reset();
        ::malloc_trim(0);
    }
}

Result<DbTransaction> DbTransaction::begin(Connection& connection) {
    // SQLite takes the write lock at once, so a reader's snapshot never has to be
    // upgraded; PostgreSQL needs no such care.
    TARVISH_TRY(
        connection.script(connection.backend() == Backend::sqlite ? "BEGIN IMMEDIATE" : "BEGIN"));
    DbTransaction transaction(connection);
    if (connection.backend() == Backend::postgresql) {
        // Writers of several servers on one database take turns too, as an ingest
        // plans its rows from what it has read before it writes them.
        TARVISH_TRY(connection.script("SELECT pg_advisory_xact_lock(7411)"));
    }
    return transaction;
}

DbTransaction::~DbTransaction() {
    if (m_open) {
        (void)m_connection->script("ROLLBACK");
    }
}

Result<void> DbTransaction::commit() {
    m_open = false;
    return m_connection->script("COMMIT");
}

Result<void> migrate(Connection& connection) {
    return migrate(connection, kMigrations.size());
}

Result<void> migrate(Connection& connection, size_t up_to) {
    up_to = std::min(up_to, kMigrations.size());
    auto transaction = TARVISH_TRY(DbTransaction::begin(connection));
    if (connection.backend() == Backend::postgresql) {
        // Two servers starting on one database migrate one after the other.
        TARVISH_TRY(connection.script("SELECT pg_advisory_xact_lock(7410)"));
    }
    TARVISH_TRY(
        connection.script("CREATE TABLE IF NOT EXISTS ledger_schema (version INTEGER NOT NULL)"));
    const auto rows = TARVISH_TRY(connection.query("SELECT version FROM ledger_schema", {}));
    int64_t version = 0;
    if (rows.empty()) {
        TARVISH_TRY(connection.query("INSERT INTO ledger_schema (version) VALUES (0)", {}));
    } else {
        version = as_int(rows.front()[0]);
    }
    if (version > static_cast<int64_t>(kMigrations.size())) {
        return fail("the ledger database has schema version " + std::to_string(version) +
                    ", newer than this server knows (" + std::to_string(kMigrations.size()) + ")");
    }
    const bool sqlite = connection.backend() == Backend::sqlite;
    for (auto i = static_cast<size_t>(version); i < up_to; ++i) {
        const Migration& migration = kMigrations[i];
        std::string sql = with_id_column(migration.both, connection.backend());
        sql += sqlite ? migration.sqlite : migration.postgresql;
        if (sqlite && migration.sqlite_date_index) {
            sql += kSqliteDateIndex;
        }
        if (!sql.empty()) {
            if (auto applied = connection.script(sql); !applied) {
                return fail("migration " + std::to_string(i + 1) + ": " + applied.error());
            }
        }
        if (!sqlite && !migration.postgresql_optional.empty()) {
            TARVISH_TRY(connection.script("SAVEPOINT optional_step"));
            const bool applied =
                connection.script(std::string(migration.postgresql_optional)).has_value();
            TARVISH_TRY(connection.script(applied ? "RELEASE SAVEPOINT optional_step"
                                                  : "ROLLBACK TO SAVEPOINT optional_step"));
        }
    }
    const std::array<Param, 1> params = {Param::of(std::max(version, static_cast<int64_t>(up_to)))};
    TARVISH_TRY(connection.query("UPDATE ledger_schema SET version = ?", params));
    return transaction.commit();
}

}  // namespace tarvish::ledger
