// Judging one run: the CSV as the recorder got it, or the report's first error and the
// step it failed at.

#include "verdict.h"

#include <nlohmann/json.hpp>

#include "stub_export.h"

namespace tarvish::replay {
namespace {

constexpr std::string_view kReportPrefix = "scrape-diagnostics-";
constexpr std::string_view kStepPrefix = "[tarvish:step] ";
constexpr std::string_view kErrorPrefix = "[tarvish:error] ";

std::string text_at(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The last step logged before the error `name` that the run failed with. The console
// records keep the order of logging, which the steps' millisecond times cannot when a
// step and the error share one; when the page's console has pushed the error's line out,
// the times decide.
std::string step_before(const nlohmann::json& report, const std::string& name,
                        const nlohmann::json& t) {
    const auto console = report.value("console", nlohmann::json::array());
    const std::string error_line = std::string(kErrorPrefix) + name;
    std::string step;
    if (console.is_array()) {
        for (const auto& record : console) {
            const std::string msg = record.is_object() ? text_at(record, "msg") : std::string();
            if (msg == error_line || msg.starts_with(error_line + " ")) {
                return step;
            }
            if (msg.starts_with(kStepPrefix)) {
                step = msg.substr(kStepPrefix.size(),
                                  msg.find(' ', kStepPrefix.size()) - kStepPrefix.size());
            }
        }
    }
    step.clear();
    const auto steps = report.value("steps", nlohmann::json::array());
    if (!steps.is_array()) {
        return step;
    }
    for (const auto& record : steps) {
        if (!record.is_object()) {
            continue;
        }
        auto at = record.find("t");
        if (t.is_number() && at != record.end() && at->is_number() && *at > t) {
            break;
        }
        step = text_at(record, "name");
    }
    return step;
}

// A step that reports a failure of its own (a download the engine could not finish, say)
// carries it as its detail's "error"; it tells why the run failed there.
std::string step_error(const nlohmann::json& report, const std::string& step) {
    const auto steps = report.value("steps", nlohmann::json::array());
    std::string error;
    if (steps.is_array()) {
        for (const auto& record : steps) {
            if (record.is_object() && text_at(record, "name") == step) {
                auto detail = record.find("detail");
                error = detail != record.end() && detail->is_object() ? text_at(*detail, "error")
                                                                      : std::string();
            }
        }
    }
    return error.empty() ? std::string() : ", " + error;
}

std::string report_words(const std::string& report, Verdict& verdict) {
    auto json = nlohmann::json::parse(report, nullptr, false);
    if (!json.is_object()) {
        return "the Diagnostics report is not a JSON object";
    }
    const auto errors = json.value("errors", nlohmann::json::array());
    if (errors.is_array() && !errors.empty() && errors[0].is_object()) {
        const auto& first = errors[0];
        verdict.first_error = text_at(first, "name");
        const std::string step =
            step_before(json, verdict.first_error, first.value("t", nlohmann::json()));
        return verdict.first_error + ": " + text_at(first, "error") +
               (step.empty() ? "" : " (failed step: " + step + step_error(json, step) + ")");
    }
    const std::string last = step_before(json, std::string(), nlohmann::json());
    return "no CSV, and the report names no error" +
           (last.empty() ? std::string() : " (last step: " + last + ")");
}

}  // namespace

Verdict judge(const std::vector<ReceivedFile>& files, bool report_arrived, int timeout_seconds) {
    Verdict verdict;
    const ReceivedFile* report = nullptr;
    std::string others;
    for (const auto& file : files) {
        if (file.name.starts_with(kReportPrefix)) {
            report = report ? report : &file;
        } else if (file.name.find("-capture-") != std::string::npos &&
                   file.name.ends_with(".html")) {
            continue;  // The masked copy of a failed run's page, which is no export.
        } else if (file.bytes == kStubCsv) {
            verdict.csv = true;
        } else {
            others += "; received " + file.name + " (" + std::to_string(file.bytes.size()) +
                      " bytes), not the stub's CSV";
        }
    }
    if (verdict.csv) {
        verdict.words = "CSV captured";
        if (report != nullptr) {
            Verdict from_report;
            const std::string words = report_words(report->bytes, from_report);
            if (!from_report.first_error.empty()) {
                verdict.words += ", though the report has " + words;
            }
        }
        return verdict;
    }
    if (report != nullptr) {
        verdict.words = report_words(report->bytes, verdict) + others;
    } else if (!report_arrived) {
        verdict.words = "no report within " + std::to_string(timeout_seconds) + " s" + others;
    } else {
        verdict.words = "no report arrived" + others;
    }
    return verdict;
}

}  // namespace tarvish::replay
