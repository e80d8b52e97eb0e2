#pragma once

// A diagnostics report read as a stream, keeping only what the pages show: its times and
// last page, the first entries of its steps, errors and navigations with their counts, and
// the failure it records. Any page the application opened can shape a report, so the
// reading is bounded in depth, in the length of any one value and in what it keeps; a
// report beyond those bounds is refused with the reason.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "ledger/types.h"

namespace tarvish::ledger {

inline constexpr int kMostReportDepth = 64;
// The longest value, or run of bytes between two values, that a report may hold.
inline constexpr uint64_t kMostReportValueBytes = 8u << 20;
// Entries kept of each list, and bytes kept of each text.
inline constexpr size_t kMostReportEntries = 100;
inline constexpr size_t kMostReportTextBytes = 4096;

struct ReportEntry {
    double t = 0;
    std::string name;    // a step's or error's name; a navigation's type
    std::string detail;  // a step's detail, an error's text, a navigation's URL
    std::string stack;   // an error's stack
};

struct ReportList {
    std::vector<ReportEntry> kept;  // the first kMostReportEntries, in the report's order
    int64_t total = 0;
};

struct ReportSummary {
    bool is_object = true;  // false for JSON that is no object: nothing more is read
    std::optional<std::string> started_at;
    std::optional<std::string> finished_at;
    std::optional<std::string> url;
    ReportList steps;
    ReportList errors;
    ReportList navigations;
    std::optional<ReportFailure> failure;
};

// The summary of a report's text; the error says why the text is no report it reads
// (not JSON, nested too deep, a value too long) and at which line.
std::expected<ReportSummary, ParseError> summarize_report(std::string_view text);
// The same for a stored file, read piece by piece; the outer error is the file's.
Result<std::expected<ReportSummary, ParseError>> summarize_report_file(
    const std::filesystem::path& path);

// The summary as a report of its own (the same keys, the counts of what it leaves out),
// which summarize_report reads back as the same summary.
std::string summary_json(const ReportSummary& summary);

}  // namespace tarvish::ledger
