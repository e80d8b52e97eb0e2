#include "ledger/ledger.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <new>
#include <nlohmann/json.hpp>
#include <span>
#include <tuple>
#include <unordered_set>

#include "core/try.h"
#include "ingest_file.h"
#include "store.h"
#include "summary.h"

namespace tarvish::ledger {
namespace {

// A report belongs to the transactions runs of its provider that precede it by at
// most this long.
constexpr int64_t kReportWindowMs = 10 * 60 * 1000;

struct NameInfo {
    RunKind kind = RunKind::other;
    std::string provider;
    int64_t time_ms = 0;
};

bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Drops the " (n)" that the store adds to a name that was taken.
std::string_view without_collision_number(std::string_view stem) {
    if (stem.ends_with(")")) {
        const size_t open = stem.rfind(" (");
        if (open != std::string_view::npos &&
            all_digits(stem.substr(open + 2, stem.size() - open - 3))) {
            return stem.substr(0, open);
        }
    }
    return stem;
}

std::optional<int64_t> milliseconds(std::string_view text) {
    if (!all_digits(text) || text.size() > 15) {
        return std::nullopt;
    }
    int64_t value = 0;
    for (const char c : text) {
        value = value * 10 + (c - '0');
    }
    return value;
}

NameInfo classify(std::string_view name) {
    if (name.ends_with(".csv")) {
        const std::string_view stem = without_collision_number(name.substr(0, name.size() - 4));
        const size_t marker = stem.rfind("-transactions-");
        if (marker != std::string_view::npos && marker > 0) {
            if (const auto ms = milliseconds(stem.substr(marker + 14))) {
                return {RunKind::transactions, std::string(stem.substr(0, marker)), *ms};
            }
        }
    }
    if (name.starts_with("scrape-diagnostics-") && name.ends_with(".json")) {
        const std::string_view stem = without_collision_number(name.substr(19, name.size() - 24));
        const size_t dash = stem.rfind('-');
        if (dash != std::string_view::npos && dash > 0) {
            if (const auto ms = milliseconds(stem.substr(dash + 1))) {
                return {RunKind::diagnostics, std::string(stem.substr(0, dash)), *ms};
            }
        }
    }
    return {RunKind::other, "", 0};
}

// "2024-01-02T10:00:00Z" (fractions allowed) as milliseconds since the epoch; 0 if unreadable.
int64_t iso_milliseconds(std::string_view text) {
    struct tm parts {};
    if (text.size() < 19 ||
        std::sscanf(std::string(text.substr(0, 19)).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d",
                    &parts.tm_year, &parts.tm_mon, &parts.tm_mday, &parts.tm_hour, &parts.tm_min,
                    &parts.tm_sec) != 6) {
        return 0;
    }
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return static_cast<int64_t>(::timegm(&parts)) * 1000;
}

std::string iso_time(int64_t ms) {
    const time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm parts {};
    ::gmtime_r(&seconds, &parts);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

Result<std::string> read_file(const std::filesystem::path& path) {
    // Read at its size in one piece, as an export can be tens of megabytes; whatever
    // follows that size is read too.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    if (size < 0 || !in.seekg(0)) {
        return fail("cannot read " + path.filename().string());
    }
    std::string text(static_cast<size_t>(size), '\0');
    in.read(text.data(), size);
    text.resize(static_cast<size_t>(in.gcount()));
    std::array<char, 65536> more{};
    while (in.read(more.data(), more.size()) || in.gcount() > 0) {
        text.append(more.data(), static_cast<size_t>(in.gcount()));
    }
    if (in.bad()) {
        return fail("cannot read " + path.filename().string());
    }
    return text;
}

int64_t line_at(std::string_view text, size_t byte) {
    return 1 + static_cast<int64_t>(std::count(
                   text.begin(),
                   text.begin() + static_cast<std::ptrdiff_t>(std::min(byte, text.size())), '\n'));
}

Result<void> run_sql(Connection& connection, const std::string& sql,
                     std::span<const Param> params) {
    TARVISH_TRY(connection.query(sql, params));
    return {};
}

// Points each transactions run of the provider at the first report that follows it
// within the window.
Result<void> relink_reports(Connection& connection, const std::string& provider) {
    const std::array<Param, 1> params = {Param::of(provider)};
    auto rows = TARVISH_TRY(connection.query(
        "SELECT id, kind, time_ms, report_run_id FROM runs WHERE provider = ? AND removed = 0 "
        "AND kind IN ('transactions', 'diagnostics') ORDER BY time_ms, id",
        params));
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& run = rows[i];
        if (run_kind_of(as_text(run[1])) != RunKind::transactions) {
            continue;
        }
        const int64_t time = as_int(run[2]);
        std::optional<int64_t> report;
        for (size_t j = i + 1; j < rows.size(); ++j) {
            const Row& next = rows[j];
            if (as_int(next[2]) - time > kReportWindowMs) {
                break;
            }
            if (run_kind_of(as_text(next[1])) == RunKind::diagnostics) {
                report = as_int(next[0]);
                break;
            }
        }
        const std::optional<int64_t> current =
            run[3] ? std::optional<int64_t>(as_int(run[3])) : std::nullopt;
        if (current != report) {
            const std::array<Param, 2> update = {report ? Param::of(*report) : Param::null(),
                                                 Param::of(as_int(run[0]))};
            if (auto done =
                    run_sql(connection, "UPDATE runs SET report_run_id = ? WHERE id = ?", update);
                !done) {
                return done;
            }
        }
    }
    return {};
}

// Takes the run's rows out of the ledger: links go, and so does every transaction
// that no other run brought.
Result<void> detach_run(Connection& connection, int64_t run_id) {
    const std::array<Param, 2> params = {Param::of(run_id), Param::of(run_id)};
    if (auto subtracted = subtract_from_summary(
            connection,
            "t.id IN (SELECT transaction_id FROM transaction_runs WHERE run_id = ?) AND NOT "
            "EXISTS (SELECT 1 FROM transaction_runs other WHERE other.transaction_id = t.id AND "
            "other.run_id <> ?)",
            params);
        !subtracted) {
        return subtracted;
    }
    if (auto done = run_sql(
            connection,
            "DELETE FROM transactions WHERE id IN (SELECT transaction_id FROM transaction_runs "
            "WHERE run_id = ?) AND NOT EXISTS (SELECT 1 FROM transaction_runs other WHERE "
            "other.transaction_id = transactions.id AND other.run_id <> ?)",
            params);
        !done) {
        return done;
    }
    const std::array<Param, 1> run = {Param::of(run_id)};
    return run_sql(connection, "DELETE FROM transaction_runs WHERE run_id = ?", run);
}

// A diagnostics report, read before the database is touched.
struct Report {
    std::string json;
    std::optional<ParseError> error;
};

Report read_report(const std::string& text) {
    Report report;
    try {
        const auto parsed = nlohmann::json::parse(text);
        report.json = parsed.is_discarded() ? "" : text;
    } catch (const nlohmann::json::exception& error) {
        const auto* parse_error = dynamic_cast<const nlohmann::json::parse_error*>(&error);
        report.error = ParseError{
            "the report is not JSON: " + std::string(error.what()),
            parse_error && parse_error->byte > 0 ? line_at(text, parse_error->byte - 1) : 0};
    }
    return report;
}

Result<IngestOutcome> outcome_of(Connection& connection, int64_t run_id) {
    const std::array<Param, 1> params = {Param::of(run_id)};
    auto rows = TARVISH_TRY(connection.query(
        "SELECT kind, rows_total, rows_new, rows_known, error, error_line, rows_merged FROM runs "
        "WHERE id = ?",
        params));
    if (rows.empty()) {
        return fail("no such run");
    }
    const Row& row = rows.front();
    IngestOutcome outcome;
    outcome.run_id = run_id;
    outcome.kind = run_kind_of(as_text(row[0]));
    outcome.rows_total = as_int(row[1]);
    outcome.rows_new = as_int(row[2]);
    outcome.rows_known = as_int(row[3]);
    outcome.rows_merged = as_int(row[6]);
    if (row[4]) {
        outcome.error = ParseError{*row[4], as_int(row[5])};
    }
    return outcome;
}

// Writes the run of a stored file, as yet without rows: a new one (`existing` 0), or
// the run the ledger has for it, whose rows are taken out first.
Result<int64_t> record_run(Connection& connection, const UploadRecord& upload, const NameInfo& name,
                           int64_t existing, const std::optional<ParseError>& error,
                           const std::string& report) {
    const std::array<Param, 11> fields = {
        Param::of(upload.original_name),
        Param::of(run_kind_name(name.kind)),
        Param::of(name.provider),
        Param::of(name.time_ms),
        Param::of(static_cast<int64_t>(upload.bytes)),
        Param::of(upload.received_at),
        Param::of(""),
        error ? Param::of(error->message) : Param::null(),
        Param::of(error ? error->line : 0),
        name.kind == RunKind::diagnostics && !error ? Param::of(report) : Param::null(),
        Param::of(upload.stored_name),
    };
    if (existing == 0) {
        const auto inserted = TARVISH_TRY(connection.query(
            "INSERT INTO runs (original_name, kind, provider, time_ms, bytes, received_at, "
            "layout, error, error_line, report, stored_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
            "?, ?) RETURNING id",
            fields));
        return as_int(inserted.front()[0]);
    }
    TARVISH_TRY(detach_run(connection, existing));
    TARVISH_TRY(run_sql(connection,
                        "UPDATE runs SET original_name = ?, kind = ?, provider = ?, time_ms = ?, "
                        "bytes = ?, received_at = ?, layout = ?, error = ?, error_line = ?, "
                        "report = ?, removed = 0, rows_total = 0, rows_new = 0, rows_known = 0, "
                        "rows_merged = 0, merged_line = 0 WHERE stored_name = ?",
                        fields));
    return existing;
}

// While it ingests, a SQLite connection keeps its temporary tables and sorts in files
// and smaller page caches (16 MiB for the ledger, 8 MiB for the temporary tables), so that a large
// file is not held in memory by them; then it is as connect_sqlite made it. Either setting only
// changes speed, so a failure to make it is no failure of the ingest.
class IngestSettings {
public:
    explicit IngestSettings(Connection& connection) : m_connection(connection) {
        if (m_connection.backend() == Backend::sqlite) {
            (void)m_connection.script(
                "PRAGMA temp_store=FILE; PRAGMA cache_size=-16384; PRAGMA temp.cache_size=-8192");
        }
    }
    IngestSettings(const IngestSettings&) = delete;
    IngestSettings& operator=(const IngestSettings&) = delete;
    ~IngestSettings() {
        if (m_connection.backend() == Backend::sqlite) {
            (void)m_connection.script("PRAGMA temp_store=MEMORY; PRAGMA cache_size=-65536");
        }
    }

private:
    Connection& m_connection;
};

// Writes one stored file's run and rows; `replace` re-reads a run the ledger has.
Result<IngestOutcome> ingest(Ledger& ledger, const UploadRecord& upload, bool replace) {
    NameInfo name = classify(upload.stored_name);
    if (name.kind == RunKind::other) {
        name.time_ms = iso_milliseconds(upload.received_at);
    }
    Report report;
    if (name.kind == RunKind::diagnostics) {
        report = read_report(TARVISH_TRY(read_file(upload.path)));
    }

    std::lock_guard write(ledger.write_mutex);
    auto lease = TARVISH_TRY(Lease::take(ledger));
    Connection& connection = *lease;
    const std::array<Param, 1> by_name = {Param::of(upload.stored_name)};
    const auto existing =
        TARVISH_TRY(connection.query("SELECT id FROM runs WHERE stored_name = ?", by_name));
    if (!existing.empty() && !replace) {
        return outcome_of(connection, as_int(existing.front()[0]));
    }
    const int64_t existing_id = existing.empty() ? 0 : as_int(existing.front()[0]);
    const IngestSettings settings(connection);
    std::optional<DbTransaction> transaction(TARVISH_TRY(DbTransaction::begin(connection)));
    int64_t run_id =
        TARVISH_TRY(record_run(connection, upload, name, existing_id, report.error, report.json));
    if (name.kind == RunKind::transactions) {
        const auto read = TARVISH_TRY(
            ingest_file(connection, upload.path, FileRun{run_id, name.time_ms, name.provider}));
        if (read) {
            const std::array<Param, 7> update = {
                Param::of(read->layout), Param::of(read->total),
                Param::of(read->fresh),  Param::of(read->known),
                Param::of(read->merged), Param::of(read->first_merged_line),
                Param::of(run_id)};
            TARVISH_TRY(run_sql(connection,
                                "UPDATE runs SET layout = ?, rows_total = ?, rows_new = ?, "
                                "rows_known = ?, rows_merged = ?, merged_line = ? WHERE id = ?",
                                update));
        } else {
            // Nothing of a refused file stays: what its earlier chunks wrote is rolled
            // back, and its run holds the reason.
            transaction.reset();
            transaction.emplace(TARVISH_TRY(DbTransaction::begin(connection)));
            run_id =
                TARVISH_TRY(record_run(connection, upload, name, existing_id,
                                       ParseError{read.error().message, read.error().line}, ""));
        }
    }
    if (name.kind != RunKind::other) {
        TARVISH_TRY(relink_reports(connection, name.provider));
    }
    TARVISH_TRY(transaction->commit());
    return outcome_of(connection, run_id);
}

// Records a stored file whose ingest failed as a run without rows, holding the reason.
Result<void> set_aside(Ledger& ledger, const UploadRecord& upload, const std::string& reason) {
    const NameInfo name = classify(upload.stored_name);
    std::lock_guard write(ledger.write_mutex);
    auto lease = TARVISH_TRY(Lease::take(ledger));
    const std::array<Param, 8> fields = {
        Param::of(upload.original_name),
        Param::of(run_kind_name(name.kind)),
        Param::of(name.provider),
        Param::of(name.kind == RunKind::other ? iso_milliseconds(upload.received_at)
                                              : name.time_ms),
        Param::of(static_cast<int64_t>(upload.bytes)),
        Param::of(upload.received_at),
        Param::of(reason),
        Param::of(upload.stored_name),
    };
    // A run the ledger already has for the name stays as it is.
    return run_sql(*lease,
                   "INSERT INTO runs (original_name, kind, provider, time_ms, bytes, received_at, "
                   "error, stored_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (stored_name) "
                   "DO NOTHING",
                   fields);
}

Run run_from(const Row& row) {
    Run run;
    run.id = as_int(row[0]);
    run.kind = run_kind_of(as_text(row[1]));
    run.provider = as_text(row[2]);
    run.time_ms = as_int(row[3]);
    run.time = iso_time(run.time_ms);
    run.stored_name = as_text(row[4]);
    run.original_name = as_text(row[5]);
    run.bytes = static_cast<uint64_t>(as_int(row[6]));
    run.received_at = as_text(row[7]);
    run.layout = as_text(row[8]);
    run.rows_total = as_int(row[9]);
    run.rows_new = as_int(row[10]);
    run.rows_known = as_int(row[11]);
    if (row[12]) {
        run.error = ParseError{*row[12], as_int(row[13])};
    }
    if (row[14]) {
        run.report_run_id = as_int(row[14]);
    }
    run.removed = as_int(row[15]) != 0;
    run.rows_merged = as_int(row[16]);
    run.merged_line = as_int(row[17]);
    return run;
}

constexpr std::string_view kRunColumns =
    "id, kind, provider, time_ms, stored_name, original_name, bytes, received_at, layout, "
    "rows_total, rows_new, rows_known, error, error_line, report_run_id, removed, rows_merged, "
    "merged_line";

}  // namespace

std::string_view run_kind_name(RunKind kind) {
    switch (kind) {
        case RunKind::transactions:
            return "transactions";
        case RunKind::diagnostics:
            return "diagnostics";
        case RunKind::other:
            break;
    }
    return "other";
}

RunKind run_kind_of(std::string_view name) {
    return name == "transactions"  ? RunKind::transactions
           : name == "diagnostics" ? RunKind::diagnostics
                                   : RunKind::other;
}

void LedgerDeleter::operator()(Ledger* ledger) const {
    delete ledger;
}

Result<LedgerPtr> open_ledger(const std::string& database, const std::filesystem::path& data_dir) {
    LedgerPtr ledger(new Ledger);
    ledger->data_dir = data_dir;
    if (database.empty()) {
        ledger->backend = Backend::sqlite;
        // A leading dot keeps the database and its WAL out of reach of upload names,
        // which never start with one.
        ledger->target = (data_dir / ".ledger.sqlite3").string();
    } else if (database.starts_with("postgresql://") || database.starts_with("postgres://")) {
        ledger->backend = Backend::postgresql;
        ledger->target = database;
    } else {
        return fail(
            "the database must be empty (SQLite in the data directory) or a "
            "postgresql:// connection string");
    }
    auto lease = TARVISH_TRY(Lease::take(*ledger));
    TARVISH_TRY(migrate(*lease));
    return ledger;
}

Result<IngestOutcome> ingest_upload(Ledger& ledger, const UploadRecord& upload) {
    return ingest(ledger, upload, false);
}

Result<std::vector<std::string>> unread_files(Ledger& ledger,
                                              const std::filesystem::path& data_dir) {
    std::vector<std::pair<NameInfo, std::string>> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir, error)) {
        const std::string name = entry.path().filename().string();
        std::error_code type_error;
        if (name.starts_with(".") || name.ends_with(".meta.json") ||
            !entry.is_regular_file(type_error)) {
            continue;
        }
        names.emplace_back(classify(name), name);
    }
    if (error) {
        return fail("cannot list " + data_dir.string() + ": " + error.message());
    }
    std::unordered_set<std::string> known;
    {
        auto lease = TARVISH_TRY(Lease::take(ledger));
        auto rows = TARVISH_TRY(lease->query("SELECT stored_name FROM runs", {}));
        for (const Row& row : rows) {
            known.insert(as_text(row[0]));
        }
    }
    // Oldest first, so that each report finds the runs it follows.
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first.time_ms, a.second) < std::tie(b.first.time_ms, b.second);
    });
    std::vector<std::string> unread;
    for (auto& [info, name] : names) {
        if (!known.contains(name)) {
            unread.push_back(std::move(name));
        }
    }
    return unread;
}

Result<void> ingest_stored(Ledger& ledger, const std::filesystem::path& data_dir,
                           const std::vector<std::string>& names,
                           const std::function<bool()>& stop) {
    for (const std::string& name : names) {
        if (stop && stop()) {
            return {};
        }
        UploadRecord upload;
        upload.stored_name = name;
        upload.original_name = name;
        upload.path = data_dir / name;
        std::error_code size_error;
        upload.bytes = std::filesystem::file_size(upload.path, size_error);
        if (auto sidecar = read_file(data_dir / (name + ".meta.json"))) {
            const auto meta = nlohmann::json::parse(*sidecar, nullptr, false);
            if (meta.is_object()) {
                upload.original_name = meta.value("original", name);
                upload.received_at = meta.value("received_at", "");
            }
        }
        if (upload.received_at.empty()) {
            upload.received_at = iso_time(classify(name).time_ms).substr(0, 19) + "Z";
        }
        // A file the ledger cannot take is set aside with the reason, so that the next
        // start does not fail on it again; Re-ingest on its run's page tries it again.
        std::string reason;
        try {
            if (auto done = ingest(ledger, upload, false); !done) {
                reason = done.error();
            }
        } catch (const std::bad_alloc&) {
            reason = "out of memory";
        } catch (const std::exception& error) {
            reason = error.what();
        }
        if (!reason.empty()) {
            if (auto kept =
                    set_aside(ledger, upload, "the ledger could not read this file: " + reason);
                !kept) {
                return fail(name + ": " + reason + "; " + kept.error());
            }
        }
    }
    return {};
}

Result<void> ingest_existing(Ledger& ledger, const std::filesystem::path& data_dir) {
    auto names = TARVISH_TRY(unread_files(ledger, data_dir));
    return ingest_stored(ledger, data_dir, names, {});
}

Result<IngestOutcome> reingest_run(Ledger& ledger, int64_t run_id) {
    UploadRecord upload;
    {
        auto lease = TARVISH_TRY(Lease::take(ledger));
        const std::array<Param, 1> params = {Param::of(run_id)};
        auto rows = TARVISH_TRY(lease->query(
            "SELECT stored_name, original_name, bytes, received_at FROM runs WHERE id = ?",
            params));
        if (rows.empty()) {
            return fail("no such run");
        }
        const Row& row = rows.front();
        upload.stored_name = as_text(row[0]);
        upload.original_name = as_text(row[1]);
        upload.bytes = static_cast<uint64_t>(as_int(row[2]));
        upload.received_at = as_text(row[3]);
    }
    upload.path = ledger.data_dir / upload.stored_name;
    std::error_code error;
    if (!std::filesystem::is_regular_file(upload.path, error)) {
        return fail("the file " + upload.stored_name + " is no longer in the data directory");
    }
    return ingest(ledger, upload, true);
}

Result<void> remove_run(Ledger& ledger, int64_t run_id) {
    std::lock_guard write(ledger.write_mutex);
    auto lease = TARVISH_TRY(Lease::take(ledger));
    Connection& connection = *lease;
    const std::array<Param, 1> params = {Param::of(run_id)};
    auto rows = TARVISH_TRY(connection.query("SELECT provider FROM runs WHERE id = ?", params));
    if (rows.empty()) {
        return fail("no such run");
    }
    auto transaction = TARVISH_TRY(DbTransaction::begin(connection));
    if (auto detached = detach_run(connection, run_id); !detached) {
        return detached;
    }
    if (auto done = run_sql(
            connection, "UPDATE runs SET removed = 1, report_run_id = NULL WHERE id = ?", params);
        !done) {
        return done;
    }
    if (auto linked = relink_reports(connection, as_text(rows.front()[0])); !linked) {
        return linked;
    }
    return transaction.commit();
}

Result<RunList> list_runs(Ledger& ledger, const Page& page) {
    auto lease = TARVISH_TRY(Lease::take(ledger));
    // A report that belongs to a transactions run is shown with that run. The reports
    // are gathered once: a subquery per run, over an unindexed column, made the page's
    // time grow with the square of the runs. Removed runs stay, to be brought back.
    const std::string where =
        " FROM runs r WHERE r.id NOT IN (SELECT t.report_run_id FROM runs t "
        "WHERE t.report_run_id IS NOT NULL AND t.removed = 0)";
    auto count = TARVISH_TRY(lease->query("SELECT COUNT(*)" + where, {}));
    const std::array<Param, 2> params = {Param::of(std::clamp<int64_t>(page.limit, 0, 1000)),
                                         Param::of(std::max<int64_t>(page.offset, 0))};
    auto rows = TARVISH_TRY(lease->query("SELECT " + std::string(kRunColumns) + where +
                                             " ORDER BY r.time_ms DESC, r.id DESC LIMIT ? OFFSET ?",
                                         params));
    RunList list;
    list.total = as_int(count.front()[0]);
    for (const Row& row : rows) {
        list.runs.push_back(run_from(row));
    }
    return list;
}

Result<RunDetail> get_run(Ledger& ledger, int64_t run_id) {
    auto lease = TARVISH_TRY(Lease::take(ledger));
    const std::array<Param, 1> params = {Param::of(run_id)};
    auto rows = TARVISH_TRY(lease->query(
        "SELECT " + std::string(kRunColumns) + ", report FROM runs WHERE id = ?", params));
    if (rows.empty()) {
        return fail("no such run");
    }
    RunDetail detail;
    detail.run = run_from(rows.front());
    detail.report_json = as_text(rows.front()[18]);
    if (detail.run.report_run_id) {
        const std::array<Param, 1> report = {Param::of(*detail.run.report_run_id)};
        auto found = TARVISH_TRY(lease->query("SELECT report FROM runs WHERE id = ?", report));
        if (!found.empty()) {
            detail.report_json = as_text(found.front()[0]);
        }
    }
    if (detail.run.kind == RunKind::diagnostics) {
        auto linked = TARVISH_TRY(lease->query(
            "SELECT id FROM runs WHERE report_run_id = ? AND removed = 0 ORDER BY id", params));
        for (const Row& row : linked) {
            detail.transactions_run_ids.push_back(as_int(row[0]));
        }
    }
    return detail;
}

}  // namespace tarvish::ledger
