// What a run's diagnostics report says went wrong, read without keeping the report.

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "core/try.h"
#include "ledger/ledger.h"
#include "store.h"

namespace tarvish::ledger {
namespace {

using nlohmann::json;

// Keys kept while reading: the step and error lists, and in their records the time,
// the name and the error's text. Everything else is dropped as soon as it is read.
bool kept(int depth, json::parse_event_t event, const json& parsed) {
    if (event != json::parse_event_t::key) {
        return true;
    }
    const auto& key = parsed.get_ref<const std::string&>();
    if (depth == 1) {
        return key == "steps" || key == "errors";
    }
    if (depth == 3) {
        return key == "t" || key == "name" || key == "error";
    }
    return false;
}

double time_of(const json& record) {
    const auto found = record.find("t");
    return found != record.end() && found->is_number() ? found->get<double>() : 0.0;
}

std::string text_of(const json& record, const char* key) {
    const auto found = record.find(key);
    if (found == record.end() || found->is_null()) {
        return {};
    }
    return found->is_string() ? found->get<std::string>()
                              : found->dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::optional<ReportFailure> report_failure(std::string_view report_json) {
    const json report = json::parse(report_json, kept, false);
    if (report.is_discarded() || !report.is_object()) {
        return std::nullopt;
    }
    const auto records = [&](const char* key) {
        std::vector<const json*> found;
        if (const auto list = report.find(key); list != report.end() && list->is_array()) {
            for (const auto& item : *list) {
                if (item.is_object()) {
                    found.push_back(&item);
                }
            }
        }
        return found;
    };
    const auto errors = records("errors");
    if (errors.empty()) {
        return std::nullopt;
    }
    // The first error in time; the failed step is the last step taken at or before it,
    // as the run's timeline marks it.
    const json& first = **std::min_element(
        errors.begin(), errors.end(), [](auto* a, auto* b) { return time_of(*a) < time_of(*b); });
    ReportFailure failure;
    failure.error = text_of(first, "error");
    if (failure.error.empty()) {
        failure.error = text_of(first, "name");
    }
    const double at = time_of(first);
    double step_time = 0;
    bool has_step = false;
    for (const json* step : records("steps")) {
        const double t = time_of(*step);
        if (t <= at && (!has_step || t >= step_time)) {
            failure.step = text_of(*step, "name");
            step_time = t;
            has_step = true;
        }
    }
    return failure;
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
