#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <charconv>
#include <mutex>
#include <unordered_map>

#include "core/try.h"
#include "db.h"
#include "sqlite_ptr.h"

namespace tarvish::ledger {
namespace {

using DbHandle = sqlite::Database;

constexpr sqlite3_int64 kSqliteHeapBytes = 48ll << 20;
using StmtHandle = sqlite::Statement;

// Resets a statement when a query leaves, whatever way it leaves.
struct StmtReset {
    sqlite3_stmt* stmt;
    ~StmtReset() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

class SqliteConnection final : public Connection {
public:
    explicit SqliteConnection(DbHandle db) : m_db(std::move(db)) {}

    Backend backend() const override { return Backend::sqlite; }
    bool healthy() const override { return true; }

    Result<void> script(const std::string& sql) override {
        char* message = nullptr;
        if (sqlite3_exec(m_db.get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message ? message : sqlite3_errmsg(m_db.get());
            sqlite3_free(message);
            return fail("SQLite: " + text);
        }
        return {};
    }

    Result<std::vector<Row>> query(const std::string& sql, std::span<const Param> params) override {
        sqlite3_stmt* stmt = TARVISH_TRY(prepare(sql, params));
        StmtReset reset{stmt};
        std::vector<Row> rows;
        const int columns = sqlite3_column_count(stmt);
        while (true) {
            const int rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE) {
                break;
            }
            if (rc != SQLITE_ROW) {
                return fail(error_text());
            }
            Row row;
            row.reserve(static_cast<size_t>(columns));
            for (int c = 0; c < columns; ++c) {
                if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
                    row.emplace_back();
                } else {
                    const auto* text = sqlite3_column_text(stmt, c);
                    const int bytes = sqlite3_column_bytes(stmt, c);
                    row.emplace_back(std::string(reinterpret_cast<const char*>(text),
                                                 static_cast<size_t>(bytes)));
                }
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    Result<void> each_row(const std::string& sql, std::span<const Param> params,
                          const std::function<void(const RowView&)>& each) override {
        sqlite3_stmt* stmt = TARVISH_TRY(prepare(sql, params));
        StmtReset reset{stmt};
        const StmtRow row{stmt};
        while (true) {
            const int rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE) {
                return {};
            }
            if (rc != SQLITE_ROW) {
                return fail(error_text());
            }
            each(row);
        }
    }

private:
    struct StmtRow final : RowView {
        explicit StmtRow(sqlite3_stmt* statement) : stmt(statement) {}
        bool is_null(int column) const override {
            return sqlite3_column_type(stmt, column) == SQLITE_NULL;
        }
        int64_t integer(int column) const override { return sqlite3_column_int64(stmt, column); }
        std::string_view text(int column) const override {
            const auto* data = sqlite3_column_text(stmt, column);
            const int bytes = sqlite3_column_bytes(stmt, column);
            return data ? std::string_view(reinterpret_cast<const char*>(data),
                                           static_cast<size_t>(bytes))
                        : std::string_view();
        }
        sqlite3_stmt* stmt;
    };

    // The statement of `sql`, prepared once per connection, with `params` bound.
    // The caller resets it when done.
    Result<sqlite3_stmt*> prepare(const std::string& sql, std::span<const Param> params) {
        auto found = m_statements.find(sql);
        if (found == m_statements.end()) {
            sqlite3_stmt* raw = nullptr;
            if (sqlite3_prepare_v3(m_db.get(), sql.c_str(), static_cast<int>(sql.size()),
                                   SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
                return fail(error_text());
            }
            found = m_statements.emplace(sql, StmtHandle(raw)).first;
        }
        sqlite3_stmt* stmt = found->second.get();
        for (size_t i = 0; i < params.size(); ++i) {
            const int index = static_cast<int>(i) + 1;
            const Param& param = params[i];
            int rc = SQLITE_OK;
            switch (param.kind) {
                case Param::Kind::null:
                    rc = sqlite3_bind_null(stmt, index);
                    break;
                case Param::Kind::integer:
                    rc = sqlite3_bind_int64(stmt, index, param.integer);
                    break;
                case Param::Kind::text:
                    // The text outlives the statement's use: it is reset before returning.
                    rc = sqlite3_bind_text64(stmt, index, param.text.data(), param.text.size(),
                                             SQLITE_STATIC, SQLITE_UTF8);
                    break;
            }
            if (rc != SQLITE_OK) {
                sqlite3_clear_bindings(stmt);
                return fail(error_text());
            }
        }
        return stmt;
    }

    std::string error_text() const { return std::string("SQLite: ") + sqlite3_errmsg(m_db.get()); }

    DbHandle m_db;
    std::unordered_map<std::string, StmtHandle> m_statements;
};

}  // namespace

Result<std::unique_ptr<Connection>> connect_sqlite(const std::string& path) {
    // All connections together keep at most this much in their caches: SQLite gives
    // back the pages it least needs once they would hold more, so that many readers at
    // once cannot each grow a cache of their own.
    static std::once_flag heap_limit;
    std::call_once(heap_limit, [] { sqlite3_soft_heap_limit64(kSqliteHeapBytes); });
    // The ledger is as private as the uploads: made 0600 before SQLite opens it, and
    // SQLite gives its WAL and shared-memory files the database's own mode.
    if (const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        fd >= 0) {
        ::close(fd);
    }
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(
        path.c_str(), &raw,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
        nullptr);
    DbHandle db(raw);
    if (rc != SQLITE_OK) {
        return fail("cannot open " + path + ": " +
                    (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    }
    // Writers are serialised by the ledger; readers wait briefly on a checkpoint.
    sqlite3_busy_timeout(db.get(), 10000);
    auto connection = std::make_unique<SqliteConnection>(std::move(db));
    // Large pages and a cache that holds a whole upload's changes keep an ingest's
    // writes few; the page size applies when the database is created.
    TARVISH_TRY(connection->script(
        "PRAGMA page_size=16384; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
        "PRAGMA foreign_keys=ON; PRAGMA cache_size=-65536; PRAGMA temp_store=MEMORY;"));
    return std::unique_ptr<Connection>(std::move(connection));
}

int64_t as_int(const std::optional<std::string>& value) {
    if (!value) {
        return 0;
    }
    int64_t number = 0;
    std::from_chars(value->data(), value->data() + value->size(), number);
    return number;
}

}  // namespace tarvish::ledger
