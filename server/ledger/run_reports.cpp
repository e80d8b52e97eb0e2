// What a run's diagnostics report says went wrong, read without keeping the report.

#include <array>

#include "core/try.h"
#include "ledger/ledger.h"
#include "ledger/report_summary.h"
#include "store.h"

namespace tarvish::ledger {

std::optional<ReportFailure> report_failure(std::string_view report_json) {
    auto summary = summarize_report(report_json);
    if (!summary || !summary->is_object) {
        return std::nullopt;
    }
    return std::move(summary->failure);
}

Result<std::vector<std::pair<int64_t, ReportFailure>>> run_failures(
    Ledger& ledger, const std::vector<int64_t>& run_ids) {
    std::vector<std::pair<int64_t, ReportFailure>> failures;
    auto lease = TARVISH_TRY(Lease::take(ledger));
    // One report at a time: each is read, summed up and let go before the next.
    const std::string sql =
        "SELECT COALESCE(report.report, r.report) FROM runs r LEFT JOIN runs report ON "
        "report.id = r.report_run_id WHERE r.id = ?";
    for (const int64_t id : run_ids) {
        const std::array<Param, 1> params = {Param::of(id)};
        std::optional<ReportFailure> failure;
        TARVISH_TRY(lease->each_row(sql, params, [&](const RowView& row) {
            if (!row.is_null(0)) {
                failure = report_failure(row.text(0));
            }
        }));
        if (failure) {
            failures.emplace_back(id, std::move(*failure));
        }
    }
    return failures;
}

}  // namespace tarvish::ledger
