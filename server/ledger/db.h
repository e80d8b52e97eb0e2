#pragma once

// One database connection, SQLite or PostgreSQL, behind the same small interface.
// Statements are written once with "?" placeholders and always take their values
// as bound parameters; each statement is prepared once per connection.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tarvish::ledger {

enum class Backend { sqlite, postgresql };

struct Param {
    enum class Kind { null, integer, text };
    Kind kind = Kind::null;
    int64_t integer = 0;
    std::string_view text;

    static Param null() { return {}; }
    static Param of(int64_t value) { return {Kind::integer, value, {}}; }
    static Param of(std::string_view value) { return {Kind::text, 0, value}; }
};

using Row = std::vector<std::optional<std::string>>;

// One row of a streamed query, readable only during the call that is given it.
class RowView {
public:
    virtual ~RowView() = default;
    virtual bool is_null(int column) const = 0;
    // 0 for NULL or for text that does not start with an integer.
    virtual int64_t integer(int column) const = 0;
    // Empty for NULL.
    virtual std::string_view text(int column) const = 0;
};

class Connection {
public:
    virtual ~Connection() = default;
    virtual Backend backend() const = 0;
    // Statements without parameters, separated by ";".
    virtual Result<void> script(const std::string& sql) = 0;
    // Runs one statement and returns its rows (values as text, NULL as nullopt).
    virtual Result<std::vector<Row>> query(const std::string& sql,
                                           std::span<const Param> params) = 0;
    // Runs one statement and hands its rows to `each` one by one, without keeping them.
    virtual Result<void> each_row(const std::string& sql, std::span<const Param> params,
                                  const std::function<void(const RowView&)>& each) = 0;
    // False once the connection is unusable and must not go back to the pool.
    virtual bool healthy() const = 0;
    // Runs `sql`, a COPY ... FROM STDIN in text format, with `count` lines that `line`
    // appends one by one; they are sent a few hundred KiB at a time. PostgreSQL only.
    virtual Result<void> copy_in(const std::string& sql, size_t count,
                                 const std::function<void(size_t, std::string&)>& line) {
        (void)sql;
        (void)count;
        (void)line;
        return fail("this database takes no COPY");
    }
};

// Integer of a row value; 0 for NULL or text that is no integer.
int64_t as_int(const std::optional<std::string>& value);
inline std::string as_text(const std::optional<std::string>& value) {
    return value ? *value : std::string();
}

// `value` as a field of COPY's text format, or its NULL.
void append_copy_field(std::string& out, std::string_view value);
inline void append_copy_null(std::string& out) {
    out += "\\N";
}

// `values` as a PostgreSQL array literal of text, for a statement that takes a whole
// list as one parameter.
std::string text_array(std::span<const std::string_view> values);

}  // namespace tarvish::ledger

namespace tarvish::ledger {
Result<std::unique_ptr<Connection>> connect_sqlite(const std::string& path);
Result<std::unique_ptr<Connection>> connect_postgres(const std::string& target);
inline Result<std::unique_ptr<Connection>> connect(Backend backend, const std::string& target) {
    return backend == Backend::sqlite ? connect_sqlite(target) : connect_postgres(target);
}
}  // namespace tarvish::ledger
