// Reading a stored file whole, and a diagnostics report before the database is touched.

#include "report_reading.h"

#include <algorithm>
#include <array>
#include <fstream>

#include "core/try.h"
#include "ledger/report_summary.h"

namespace tarvish::ledger {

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

Result<Report> read_report(const std::filesystem::path& path) {
    const auto summary = TARVISH_TRY(summarize_report_file(path));
    Report report;
    if (!summary) {
        report.error = summary.error();
        return report;
    }
    std::error_code error;
    const uint64_t bytes = std::filesystem::file_size(path, error);
    report.json = !error && bytes <= kMostKeptReportBytes ? TARVISH_TRY(read_file(path))
                                                          : summary_json(*summary);
    return report;
}

}  // namespace tarvish::ledger
