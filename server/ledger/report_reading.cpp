// Reading a stored file whole, and a diagnostics report before the database is touched.

#include "report_reading.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <nlohmann/json.hpp>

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

}  // namespace tarvish::ledger
