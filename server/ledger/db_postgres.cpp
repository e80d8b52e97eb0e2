/*
 * Runs the ledger's statements on PostgreSQL through libpq. connect_postgres opens and configures
 * a connection; query and each_row then both go through execute, which prepares a statement on
 * first use, passes the values as text and hands back a complete result to be copied or walked.
 * script and copy_in bypass that cache and use PQexec directly. The statement cache belongs to one
 * connection, as prepared statements do on the server. append_copy_field and text_array stand
 * apart: they escape values for copy_in's lines and for array parameters.
 */
#include <libpq-fe.h>

#include <charconv>
#include <unordered_map>

#include "core/try.h"
#include "db.h"
#include "pq_ptr.h"

namespace tarvish::ledger {
namespace {

using ConnHandle = pq::Connection;
using ResultHandle = pq::QueryResult;

// "?" placeholders become "$1", "$2", ...; quoted literals are left alone.
std::string numbered_placeholders(const std::string& sql) {
    // A doubled quote inside a literal flips `quoted` twice and so leaves it as it was: in "a =
    // 'it''s ?' AND b = ?" only the last mark becomes "$1".
    std::string out;
    out.reserve(sql.size() + 16);
    int next = 1;
    bool quoted = false;
    for (const char c : sql) {
        if (c == '\'') {
            quoted = !quoted;
        }
        if (c == '?' && !quoted) {
            out += '$';
            out += std::to_string(next++);
        } else {
            out += c;
        }
    }
    return out;
}

// libpq ends its messages with a newline, which is cut here. The prefix is 12 characters long, and
// connect_postgres cuts it off again by that length, so the two must change together.
std::string trimmed_error(const char* message) {
    std::string text = message ? message : "unknown error";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return "PostgreSQL: " + text;
}

// Replaces libpq's default processor, which prints notices to stderr.
void ignore_notice(void*, const char*) {}

class PostgresConnection final : public Connection {
public:
    explicit PostgresConnection(ConnHandle conn) : m_conn(std::move(conn)) {}

    Backend backend() const override { return Backend::postgresql; }
    // A statement the server rejects leaves the status at CONNECTION_OK; it turns bad when the
    // link itself is lost.
    bool healthy() const override { return PQstatus(m_conn.get()) == CONNECTION_OK; }

    Result<void> script(const std::string& sql) override {
        // PQexec takes several statements in one string and returns the result of the last one
        // run. It stops at the first that fails, so this one status covers the whole script.
        ResultHandle result(PQexec(m_conn.get(), sql.c_str()));
        const auto status = PQresultStatus(result.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            return fail(trimmed_error(PQerrorMessage(m_conn.get())));
        }
        return {};
    }

    Result<std::vector<Row>> query(const std::string& sql, std::span<const Param> params) override {
        const ResultHandle result = TARVISH_TRY(execute(sql, params));
        std::vector<Row> rows;
        const int count = PQntuples(result.get());
        const int columns = PQnfields(result.get());
        rows.reserve(static_cast<size_t>(count));
        for (int r = 0; r < count; ++r) {
            Row row;
            row.reserve(static_cast<size_t>(columns));
            for (int c = 0; c < columns; ++c) {
                // NULL has to be asked for separately, because PQgetvalue gives an empty string
                // for it, just as for an empty text.
                if (PQgetisnull(result.get(), r, c)) {
                    row.emplace_back();
                } else {
                    row.emplace_back(
                        std::string(PQgetvalue(result.get(), r, c),
                                    static_cast<size_t>(PQgetlength(result.get(), r, c))));
                }
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    Result<void> each_row(const std::string& sql, std::span<const Param> params,
                          const std::function<void(const RowView&)>& each) override {
        const ResultHandle result = TARVISH_TRY(execute(sql, params));
        // One view serves all rows: only its index moves. What `each` reads from it points into
        // `result`, which is freed when this method returns, so anything kept longer must be
        // copied.
        ResultRow row{result.get(), 0};
        const int count = PQntuples(row.result);
        for (; row.index < count; ++row.index) {
            each(row);
        }
        return {};
    }

    Result<void> copy_in(const std::string& sql, size_t count,
                         const std::function<void(size_t, std::string&)>& line) override {
        {
            // On success the connection is now in copy mode and takes no other command until the
            // copy is ended and its results are read below.
            const ResultHandle started(PQexec(m_conn.get(), sql.c_str()));
            if (PQresultStatus(started.get()) != PGRES_COPY_IN) {
                return fail(trimmed_error(PQerrorMessage(m_conn.get())));
            }
        }
        constexpr size_t kPiece = size_t{256} << 10;
        std::string piece;
        piece.reserve(kPiece + 4096);
        bool sent = true;
        for (size_t i = 0; i < count && sent; ++i) {
            line(i, piece);
            // Lines gather until the piece reaches 256 KiB, and the last line flushes the rest.
            // Nothing is put between lines, so `line` must append its own newline. With a count of
            // 0 the loop is skipped and an empty COPY is ended normally.
            if (piece.size() >= kPiece || i + 1 == count) {
                sent =
                    PQputCopyData(m_conn.get(), piece.data(), static_cast<int>(piece.size())) == 1;
                piece.clear();
            }
        }
        // A non-null message makes the server fail the COPY, so after a broken send the rows
        // already sent are not kept.
        const bool ended = PQputCopyEnd(m_conn.get(), sent ? nullptr : "not sent") == 1;
        bool failed = !sent || !ended;
        // The message is taken before PQgetResult is called, since later calls can replace it. The
        // loop below overwrites it only if nothing had failed yet, so the first error is the one
        // reported.
        std::string error = failed ? trimmed_error(PQerrorMessage(m_conn.get())) : "";
        // The COPY's own result, then the end of the command.
        while (PGresult* raw = PQgetResult(m_conn.get())) {
            const ResultHandle result(raw);
            if (PQresultStatus(result.get()) != PGRES_COMMAND_OK && !failed) {
                failed = true;
                error = trimmed_error(PQerrorMessage(m_conn.get()));
            }
        }
        if (failed) {
            return fail(error);
        }
        return {};
    }

private:
    struct ResultRow final : RowView {
        ResultRow(PGresult* rows, int at) : result(rows), index(at) {}
        bool is_null(int column) const override { return PQgetisnull(result, index, column); }
        int64_t integer(int column) const override {
            const std::string_view value = text(column);
            int64_t number = 0;
            // from_chars leaves `number` at 0 when no integer starts the text or when it does not
            // fit, and for NULL the text is empty. "12.5" gives 12.
            std::from_chars(value.data(), value.data() + value.size(), number);
            return number;
        }
        std::string_view text(int column) const override {
            return {PQgetvalue(result, index, column),
                    static_cast<size_t>(PQgetlength(result, index, column))};
        }
        PGresult* result;
        int index;
    };

    // Runs the statement of `sql`, prepared once per connection, with `params`.
    Result<ResultHandle> execute(const std::string& sql, std::span<const Param> params) {
        auto found = m_statements.find(sql);
        if (found == m_statements.end()) {
            // Names run "s0", "s1" and so on. Entries are added only after a successful prepare
            // and are not removed, so the map's size is a name not yet taken on this connection.
            const std::string name = "s" + std::to_string(m_statements.size());
            // No parameter types are given, so the server infers each from its place in the
            // statement.
            ResultHandle prepared(PQprepare(m_conn.get(), name.c_str(),
                                            numbered_placeholders(sql).c_str(), 0, nullptr));
            if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
                return fail(trimmed_error(PQerrorMessage(m_conn.get())));
            }
            found = m_statements.emplace(sql, name).first;
        }
        // All values go into one buffer, each ended by NUL as libpq wants them.
        std::string buffer;
        size_t bytes = 0;
        for (const Param& param : params) {
            // 20 characters hold the longest int64_t, "-9223372036854775808"; the extra one is the
            // closing NUL.
            bytes += (param.kind == Param::Kind::text ? param.text.size() : 20) + 1;
        }
        buffer.reserve(bytes);
        // Offsets are kept instead of pointers because the buffer is still growing; npos marks a
        // NULL. For 42, NULL and "ab" the buffer becomes "42", NUL, "ab", NUL and the offsets 0,
        // npos, 3.
        std::vector<size_t> offsets(params.size(), std::string::npos);
        for (size_t i = 0; i < params.size(); ++i) {
            switch (params[i].kind) {
                case Param::Kind::null:
                    // Goes on with the loop, not just out of the switch, so a NULL adds no
                    // terminator and its offset stays npos.
                    continue;
                case Param::Kind::integer:
                    offsets[i] = buffer.size();
                    buffer += std::to_string(params[i].integer);
                    break;
                case Param::Kind::text:
                    offsets[i] = buffer.size();
                    buffer += params[i].text;
                    break;
            }
            buffer += '\0';
        }
        // Pointers are taken only now that the buffer is final. An entry left as nullptr is how
        // libpq is told of an SQL NULL.
        std::vector<const char*> values(params.size(), nullptr);
        for (size_t i = 0; i < params.size(); ++i) {
            if (offsets[i] != std::string::npos) {
                values[i] = buffer.data() + offsets[i];
            }
        }
        // The null lengths and formats mean that all parameters are NUL-terminated text; the final
        // 0 asks for results as text too, which query and ResultRow::integer depend on.
        ResultHandle result(PQexecPrepared(m_conn.get(), found->second.c_str(),
                                           static_cast<int>(params.size()), values.data(), nullptr,
                                           nullptr, 0));
        const auto status = PQresultStatus(result.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            return fail(trimmed_error(PQerrorMessage(m_conn.get())));
        }
        return result;
    }

    ConnHandle m_conn;
    // Maps the SQL as the caller wrote it, with "?", to the name of its prepared statement.
    std::unordered_map<std::string, std::string> m_statements;
};

}  // namespace

void append_copy_field(std::string& out, std::string_view value) {
    for (const char c : value) {
        switch (c) {
            // Backslash is doubled so that a value consisting of \N arrives as that text and is
            // not read as NULL. Tab and newline would otherwise end the field or the line.
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
}

std::string text_array(std::span<const std::string_view> values) {
    std::string out = "{";
    for (const std::string_view value : values) {
        if (out.size() > 1) {
            out += ',';
        }
        // Quoting every element keeps commas, braces, empty strings and the word NULL as plain
        // text. The values a and b"c give {"a","b\"c"}; an empty list gives {}.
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

Result<std::unique_ptr<Connection>> connect_postgres(const std::string& target) {
    ConnHandle conn(PQconnectdb(target.c_str()));
    // PQconnectdb returns null only when it cannot allocate; other failures come back as an object
    // that holds the message.
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
        return fail("cannot connect to PostgreSQL: " +
                    trimmed_error(conn ? PQerrorMessage(conn.get()) : "out of memory").substr(12));
    }
    PQsetNoticeProcessor(conn.get(), ignore_notice, nullptr);
    auto connection = std::make_unique<PostgresConnection>(std::move(conn));
    TARVISH_TRY(
        connection->script("SET client_min_messages = warning; "
                           "SET client_encoding = 'UTF8'"));
    return std::unique_ptr<Connection>(std::move(connection));
}

}  // namespace tarvish::ledger
