// The ingest transaction: a stored file's run and rows written at once, and a run
// taken out of the ledger again.

#include "ingest_run.h"

#include <array>
#include <mutex>
#include <optional>
#include <span>

#include "core/try.h"
#include "ingest_file.h"
#include "ledger/ledger.h"
#include "report_reading.h"
#include "run_names.h"
#include "store.h"
#include "summary.h"

namespace tarvish::ledger {
namespace {

// A report belongs to the transactions runs of its provider that precede it by at
// most this long.
constexpr int64_t kReportWindowMs = 10 * 60 * 1000;

// Drops the rows a statement returns, so it suits writes; a failed query leaves through
// TARVISH_TRY with its error unchanged.
Result<void> run_sql(Connection& connection, const std::string& sql,
                     std::span<const Param> params) {
    TARVISH_TRY(connection.query(sql, params));
    return {};
}

// Points each transactions run of the provider at the first report that follows it
// within the window.
Result<void> relink_reports(Connection& connection, const std::string& provider) {
    const std::array<Param, 1> params = {Param::of(provider)};
    // The scan below relies on this order: once one run is too late, so are those after it. Runs
    // of equal time_ms go by id, so a report of the same millisecond counts only if its id is
    // higher. Removed runs are left out and can neither give nor get a link here.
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
        // Other transactions runs in between are passed over, so several can share one report:
        // runs at minute 0 and minute 4 both get the report of minute 9. A gap of exactly 600000
        // ms still counts, 600001 ends the search.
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
        // Writes only the links that changed. An empty result matters too: it sets NULL where the
        // linked report has been removed or no longer falls within the window.
        if (current != report) {
            const std::array<Param, 2> update = {report ? Param::of(*report) : Param::null(),
                                                 Param::of(as_int(run[0]))};
            TARVISH_TRY(
                run_sql(connection, "UPDATE runs SET report_run_id = ? WHERE id = ?", update));
        }
    }
    return {};
}

// Takes the run's rows out of the ledger: links go, and so does every transaction
// that no other run brought.
Result<void> detach_run(Connection& connection, int64_t run_id) {
    // The id is bound twice, once for the run's own links and once to look for links of other
    // runs. If run 5 brought A and B, and run 3 brought A as well, B is deleted while A stays and
    // loses only its link to run 5. Both callers have a transaction open, so the three steps take
    // effect together.
    const std::array<Param, 2> params = {Param::of(run_id), Param::of(run_id)};
    // The summary goes first because its condition reads the rows and links that the next two
    // statements delete. The links go last, as they decide which transactions belong to this run
    // alone.
    TARVISH_TRY(subtract_from_summary(
        connection,
        "t.id IN (SELECT transaction_id FROM transaction_runs WHERE run_id = ?) AND NOT "
        "EXISTS (SELECT 1 FROM transaction_runs other WHERE other.transaction_id = t.id AND "
        "other.run_id <> ?)",
        params));
    TARVISH_TRY(
        run_sql(connection,
                "DELETE FROM transactions WHERE id IN (SELECT transaction_id FROM transaction_runs "
                "WHERE run_id = ?) AND NOT EXISTS (SELECT 1 FROM transaction_runs other WHERE "
                "other.transaction_id = transactions.id AND other.run_id <> ?)",
                params));
    const std::array<Param, 1> run = {Param::of(run_id)};
    return run_sql(connection, "DELETE FROM transaction_runs WHERE run_id = ?", run);
}

// Reads the counts back from the runs row, so a run ingested earlier and one written just now are
// reported in the same way.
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
    // A NULL error column means the run was not refused; error_line has a meaning only beside an
    // error.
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
    // The INSERT and the UPDATE below share this array, so both must name their columns in this
    // order. stored_name has to stay last, because in the UPDATE it binds to the WHERE clause. The
    // layout and the counts are filled in by ingest once the rows are read.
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
    // The old rows leave before the counts go back to zero. The run keeps its id, while removed =
    // 0 brings back a run that had been taken out and reading = 0 ends its wait. Its report_run_id
    // is not touched here; relink_reports sets that later in the same transaction.
    TARVISH_TRY(detach_run(connection, existing));
    TARVISH_TRY(run_sql(connection,
                        "UPDATE runs SET original_name = ?, kind = ?, provider = ?, time_ms = ?, "
                        "bytes = ?, received_at = ?, layout = ?, error = ?, error_line = ?, "
                        "report = ?, removed = 0, rows_total = 0, rows_new = 0, rows_known = 0, "
                        "rows_merged = 0, merged_line = 0, reading = 0 WHERE stored_name = ?",
                        fields));
    return existing;
}

// While it ingests, a SQLite connection keeps its temporary tables and sorts in files
// and smaller page caches (16 MiB for the ledger, 8 MiB for the temporary tables), so that a large
// file is not held in memory by them; then it is as connect_sqlite made it. Either setting only
// changes speed, so a failure to make it is no failure of the ingest.
class IngestSettings {
public:
    // Must be constructed before the transaction begins: SQLite refuses to change temp_store
    // inside a transaction once the temporary database is open. A negative cache_size counts KiB,
    // so -16384 is 16 MiB.
    explicit IngestSettings(Connection& connection) : m_connection(connection) {
        if (m_connection.backend() == Backend::sqlite) {
            (void)m_connection.script(
                "PRAGMA temp_store=FILE; PRAGMA cache_size=-16384; PRAGMA temp.cache_size=-8192");
        }
    }
    // A copy would restore the settings in its own destructor while the ingest was still running.
    IngestSettings(const IngestSettings&) = delete;
    IngestSettings& operator=(const IngestSettings&) = delete;
    // Runs on each way out of ingest, early returns included, so the leased connection does not
    // keep the small caches. Here -65536 is 64 MiB.
    ~IngestSettings() {
        if (m_connection.backend() == Backend::sqlite) {
            (void)m_connection.script("PRAGMA temp_store=MEMORY; PRAGMA cache_size=-65536");
        }
    }

private:
    Connection& m_connection;
};

// Marks the end of a run's reading, however it ends.
class Reading {
public:
    explicit Reading(Ledger& ledger) : m_ledger(ledger) {}
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;
    // Being a destructor, this also clears the mark when TARVISH_TRY or a database error leaves
    // ingest halfway.
    ~Reading() { m_ledger.reading_run = 0; }

private:
    Ledger& m_ledger;
};

}  // namespace

Result<IngestOutcome> ingest(Ledger& ledger, const UploadRecord& upload, bool replace) {
    NameInfo name = classify(upload.stored_name);
    // The time of receipt stands in for a file whose name is of no known kind; set_aside and
    // record_waiting do the same.
    if (name.kind == RunKind::other) {
        name.time_ms = iso_milliseconds(upload.received_at);
    }
    Report report;
    if (name.kind == RunKind::diagnostics) {
        // Read before the lock is taken, so other writers do not wait for the file. A failure here
        // returns with the ledger unchanged, whereas an error inside the report is stored with its
        // run.
        report = TARVISH_TRY(read_report(upload.path));
    }

    // Held to the end, so the lookup of the stored name and the write that follows cannot
    // interleave with another writer in this process. The writers in this file take the mutex
    // first and the lease second.
    std::lock_guard write(ledger.write_mutex);
    auto lease = TARVISH_TRY(Lease::take(ledger));
    Connection& connection = *lease;
    const std::array<Param, 1> by_name = {Param::of(upload.stored_name)};
    const auto existing = TARVISH_TRY(
        connection.query("SELECT id, reading FROM runs WHERE stored_name = ?", by_name));
    // A run still waiting to be read, as a crash may have left it, is read now.
    if (!existing.empty() && !replace && as_int(existing.front()[1]) == 0) {
        // Ingesting the same stored name again adds nothing and answers from the row. The lookup
        // does not filter on removed, so a run taken out of the ledger stays out until it is
        // ingested with `replace`.
        return outcome_of(connection, as_int(existing.front()[0]));
    }
    const int64_t existing_id = existing.empty() ? 0 : as_int(existing.front()[0]);
    const IngestSettings settings(connection);
    // Held in an optional so that it can be rolled back and begun anew below. It is declared after
    // `settings` and therefore ends before the settings are restored.
    std::optional<DbTransaction> transaction(TARVISH_TRY(DbTransaction::begin(connection)));
    int64_t run_id =
        TARVISH_TRY(record_run(connection, upload, name, existing_id, report.error, report.json));
    if (name.kind == RunKind::transactions) {
        // The count returns to zero before reading_run names the new run, so this run is not
        // paired with the count of the one before. ingest_file gets a pointer to the same counter.
        ledger.rows_read = 0;
        ledger.reading_run = run_id;
        const Reading reading(ledger);
        // Not wrapped in TARVISH_TRY, because the two sources of error part ways: a database error
        // fails the ingest, a fault in the file becomes part of its run.
        const auto read =
            ingest_file(connection, upload.path,
                        FileRun{run_id, name.time_ms, name.provider, &ledger.rows_read});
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
        } else if (read.error().source == IngestError::Source::database) {
            // Returning destroys the open transaction, which undoes record_run as well. A run that
            // was waiting is thus still marked reading = 1 and can be tried again.
            return fail(read.error().message);
        } else {
            // Nothing of a refused file stays: what its earlier chunks wrote is rolled
            // back, and its run holds the reason.
            transaction.reset();
            // The reset before this is needed: emplace evaluates its argument first, so begin
            // would otherwise run while the old transaction was still open.
            transaction.emplace(TARVISH_TRY(DbTransaction::begin(connection)));
            // The rollback undid the first record_run too. A new run is inserted again and may get
            // another id, hence the assignment; an existing run got its former rows back and loses
            // them here a second time, now for good.
            run_id =
                TARVISH_TRY(record_run(connection, upload, name, existing_id,
                                       ParseError{read.error().message, read.error().line}, ""));
        }
    }
    // Links join only transactions and diagnostics runs, so a run of another kind cannot change
    // one. Relinking before the commit keeps the run and its links in step.
    if (name.kind != RunKind::other) {
        TARVISH_TRY(relink_reports(connection, name.provider));
    }
    TARVISH_TRY(transaction->commit());
    return outcome_of(connection, run_id);
}

Result<void> set_aside(Ledger& ledger, const UploadRecord& upload, const std::string& reason) {
    const NameInfo name = classify(upload.stored_name);
    std::lock_guard write(ledger.write_mutex);
    auto lease = TARVISH_TRY(Lease::take(ledger));
    // The order follows the column list of the INSERT. A single statement is atomic by itself, so
    // no transaction is opened. On a conflict only error and reading change; the name, time and
    // size recorded first stay.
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
    // A run the ledger already has for the name stays as it is, unless it waits to be
    // read: then it holds the reason, and no later start tries it again.
    return run_sql(*lease,
                   "INSERT INTO runs (original_name, kind, provider, time_ms, bytes, received_at, "
                   "error, stored_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (stored_name) "
                   "DO UPDATE SET error = excluded.error, reading = 0 WHERE runs.reading = 1",
                   fields);
}

namespace {

// Records the run of a stored file waiting to be read; the caller holds the write lock.
Result<int64_t> record_waiting(Ledger& ledger, const UploadRecord& upload) {
    NameInfo name = classify(upload.stored_name);
    if (name.kind == RunKind::other) {
        name.time_ms = iso_milliseconds(upload.received_at);
    }
    auto lease = TARVISH_TRY(Lease::take(ledger));
    const std::array<Param, 7> fields = {
        Param::of(upload.original_name),
        Param::of(run_kind_name(name.kind)),
        Param::of(name.provider),
        Param::of(name.time_ms),
        Param::of(static_cast<int64_t>(upload.bytes)),
        Param::of(upload.received_at),
        Param::of(upload.stored_name),
    };
    // A run already recorded under the name is left as it is, whether waiting, read or removed, so
    // noting an upload twice does no harm.
    TARVISH_TRY(run_sql(*lease,
                        "INSERT INTO runs (original_name, kind, provider, time_ms, bytes, "
                        "received_at, stored_name, reading) VALUES (?, ?, ?, ?, ?, ?, ?, 1) ON "
                        "CONFLICT (stored_name) DO NOTHING",
                        fields));
    const std::array<Param, 1> by_name = {Param::of(upload.stored_name)};
    // An INSERT that meets a conflict yields no id, so the id is looked up by name in both cases.
    const auto found =
        TARVISH_TRY(lease->query("SELECT id FROM runs WHERE stored_name = ?", by_name));
    if (found.empty()) {
        return fail("the run of " + upload.stored_name + " was not recorded");
    }
    return as_int(found.front()[0]);
}

}  // namespace

Result<int64_t> note_upload(Ledger& ledger, const UploadRecord& upload) {
    // ingest holds this mutex for its whole run, so the call can wait as long as a large file
    // takes; try_note_upload is the variant that does not wait.
    std::lock_guard write(ledger.write_mutex);
    return record_waiting(ledger, upload);
}

Result<std::optional<int64_t>> try_note_upload(Ledger& ledger, const UploadRecord& upload) {
    std::unique_lock write(ledger.write_mutex, std::try_to_lock);
    if (!write.owns_lock()) {
        // An empty optional means the lock was taken and nothing was recorded, which callers must
        // tell apart from an error.
        return std::optional<int64_t>();
    }
    return std::optional<int64_t>(TARVISH_TRY(record_waiting(ledger, upload)));
}

Result<IngestOutcome> ingest_upload(Ledger& ledger, const UploadRecord& upload) {
    return ingest(ledger, upload, false);
}

Result<IngestOutcome> reingest_run(Ledger& ledger, int64_t run_id) {
    UploadRecord upload;
    {
        // The inner block gives the lease back before ingest takes the mutex and a lease of its
        // own.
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
        // Stopping here leaves the run and its rows untouched; a replacing ingest would take the
        // old rows out first. The error_code overload does not throw, and a failed check counts as
        // a missing file.
        return fail("the file " + upload.stored_name + " is no longer in the data directory");
    }
    return ingest(ledger, upload, true);
}

Result<void> remove_run(Ledger& ledger, int64_t run_id) {
    std::lock_guard write(ledger.write_mutex);
    auto lease = TARVISH_TRY(Lease::take(ledger));
    Connection& connection = *lease;
    const std::array<Param, 1> params = {Param::of(run_id)};
    // The provider is needed for relinking, and the same query shows whether the run exists before
    // a transaction is opened.
    auto rows = TARVISH_TRY(connection.query("SELECT provider FROM runs WHERE id = ?", params));
    if (rows.empty()) {
        return fail("no such run");
    }
    auto transaction = TARVISH_TRY(DbTransaction::begin(connection));
    TARVISH_TRY(detach_run(connection, run_id));
    // The row itself stays, marked as removed, so the stored name remains known and reingest_run
    // can bring the run back. Its own link is cleared here because relink_reports skips removed
    // runs.
    TARVISH_TRY(run_sql(connection,
                        "UPDATE runs SET removed = 1, report_run_id = NULL WHERE id = ?", params));
    // Comes after the mark, so that if the removed run was a report, the runs that pointed to it
    // move to the next report within the window or to NULL.
    TARVISH_TRY(relink_reports(connection, as_text(rows.front()[0])));
    return transaction.commit();
}

}  // namespace tarvish::ledger
