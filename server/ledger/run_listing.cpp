// The runs as the ledger page lists them, and one run with its report.

#include <algorithm>
#include <array>

#include "core/try.h"
#include "ledger/ledger.h"
#include "run_names.h"
#include "store.h"

namespace tarvish::ledger {
namespace {

// Reads rows of the runs table into the ledger page's list and into the detail of one run. Both
// queries select the same columns in the same order, which run_from() reads by position, and then
// note_progress() adds the live row count of a run still being read. A diagnostics report linked
// to a transactions run is left out of the list and shown as part of that run instead; the detail
// follows this link in both directions.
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
    // A null error means that the run was read without one; the line has a meaning only beside an
    // error.
    if (row[12]) {
        run.error = ParseError{*row[12], as_int(row[13])};
    }
    if (row[14]) {
        run.report_run_id = as_int(row[14]);
    }
    run.removed = as_int(row[15]) != 0;
    run.rows_merged = as_int(row[16]);
    run.merged_line = as_int(row[17]);
    run.reading = as_int(row[18]) != 0;
    return run;
}

// The order is what run_from() indexes, 0 to 18. A column added here goes at the end, and
// get_run() must then read its extra `report` from one place further than 19.
constexpr std::string_view kRunColumns =
    "id, kind, provider, time_ms, stored_name, original_name, bytes, received_at, layout, "
    "rows_total, rows_new, rows_known, error, error_line, report_run_id, removed, rows_merged, "
    "merged_line, reading";

// The rows a run being read has stored so far.
void note_progress(Ledger& ledger, Run& run) {
    // The ledger holds the progress of a single run, so the id has to match as well as the run's
    // own flag.
    if (run.reading && ledger.reading_run == run.id) {
        run.rows_read = ledger.rows_read;
    }
}

}  // namespace

// Gives one page of runs, newest first, with the count of all listed runs. The count uses the same
// conditions as the page, so the two agree on what is listed. The IS NOT NULL in them is
// essential: with a single null in the subquery, NOT IN would be true for no run and the list
// would be empty.
Result<RunList> list_runs(Ledger& ledger, const Page& page) {
    auto lease = TARVISH_TRY(Lease::take(ledger));
    // A report that belongs to a transactions run is shown with that run. The reports
    // are gathered once: a subquery per run, over an unindexed column, made the page's
    // time grow with the square of the runs. Removed runs stay, to be brought back.
    const std::string where =
        " FROM runs r WHERE r.id NOT IN (SELECT t.report_run_id FROM runs t "
        "WHERE t.report_run_id IS NOT NULL AND t.removed = 0)";
    auto count = TARVISH_TRY(lease->query("SELECT COUNT(*)" + where, {}));
    // A limit of 5000 becomes 1000, and a negative limit or offset becomes 0.
    const std::array<Param, 2> params = {Param::of(std::clamp<int64_t>(page.limit, 0, 1000)),
                                         Param::of(std::max<int64_t>(page.offset, 0))};
    // The id settles the order of runs with equal times, so that a run does not appear on two
    // pages or on none.
    auto rows = TARVISH_TRY(lease->query("SELECT " + std::string(kRunColumns) + where +
                                             " ORDER BY r.time_ms DESC, r.id DESC LIMIT ? OFFSET ?",
                                         params));
    RunList list;
    list.total = as_int(count.front()[0]);
    for (const Row& row : rows) {
        note_progress(ledger, list.runs.emplace_back(run_from(row)));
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
    note_progress(ledger, detail.run);
    // The column after the 19 of kRunColumns.
    detail.report_json = as_text(rows.front()[19]);
    // The linked report replaces the run's own text; if the linked run is not found, the run's own
    // stays.
    if (detail.run.report_run_id) {
        const std::array<Param, 1> report = {Param::of(*detail.run.report_run_id)};
        auto found = TARVISH_TRY(lease->query("SELECT report FROM runs WHERE id = ?", report));
        if (!found.empty()) {
            detail.report_json = as_text(found.front()[0]);
        }
    }
    // The opposite direction: the runs that name this report as theirs. `params` still holds this
    // run's id. Removed runs are left out, just as they do not hide the report from the list.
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
