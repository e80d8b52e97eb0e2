#pragma once

// The ledger's shared state: a pool of database connections, the write lock, and
// the schema with its migrations.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "db.h"

namespace tarvish::ledger {

class Ledger {
public:
    Backend backend = Backend::sqlite;
    std::string target;
    std::filesystem::path data_dir;
    // Writers take turns, so that SQLite never sees two writers and the
    // de-duplication of one upload never interleaves with another's.
    std::mutex write_mutex;
    // The run being read and the rows it has stored so far, for its page.
    std::atomic<int64_t> reading_run = 0;
    std::atomic<int64_t> rows_read = 0;

    // Connections in use are bounded, so that many readers at once wait their turn
    // rather than each growing a cache of its own; a thread that already holds one may
    // take another without waiting, so nested leases never deadlock. Few are kept idle,
    // and none for long.
    std::mutex pool_mutex;
    std::condition_variable pool_freed;
    size_t in_use = 0;
    struct Idle {
        std::unique_ptr<Connection> connection;
        std::chrono::steady_clock::time_point since;
    };
    std::vector<Idle> idle;
};

inline constexpr size_t kMostConnections = 8;
inline constexpr size_t kMostIdleConnections = 2;
inline constexpr std::chrono::seconds kIdleConnectionLife{30};

// A pooled connection, returned to the pool when the lease ends.
class Lease {
public:
    static Result<Lease> take(Ledger& ledger);
    Lease(Lease&& other) noexcept
        : m_ledger(std::exchange(other.m_ledger, nullptr)),
          m_connection(std::move(other.m_connection)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() const { return *m_connection; }
    Connection* operator->() const { return m_connection.get(); }

private:
    Lease(Ledger& ledger, std::unique_ptr<Connection> connection)
        : m_ledger(&ledger), m_connection(std::move(connection)) {}
    Ledger* m_ledger;
    std::unique_ptr<Connection> m_connection;
};

// A database transaction rolled back unless committed.
class DbTransaction {
public:
    static Result<DbTransaction> begin(Connection& connection);
    DbTransaction(DbTransaction&& other) noexcept
        : m_connection(other.m_connection), m_open(std::exchange(other.m_open, false)) {}
    DbTransaction& operator=(DbTransaction&&) = delete;
    ~DbTransaction();
    Result<void> commit();

private:
    explicit DbTransaction(Connection& connection) : m_connection(&connection) {}
    Connection* m_connection;
    bool m_open = true;
};

// SQLite's one index of the transactions besides their keys: in date order, carrying
// every column that the filters and the per-currency sums read, so that a filtered
// page, its count and its totals never read the wide rows. A bulk load drops it and
// makes it again, which sorts once instead of inserting row by row.
inline constexpr std::string_view kSqliteDateIndex =
    "CREATE INDEX transactions_by_date ON transactions (date, id, provider, booked, currency, "
    "amount_scale, amount_units, currency2, amount2_scale, amount2_units, search_text)";

// Creates the schema or brings it to the current version.
Result<void> migrate(Connection& connection);
// The same, stopping at version `up_to`, as an older server left it.
Result<void> migrate(Connection& connection, size_t up_to);

}  // namespace tarvish::ledger
