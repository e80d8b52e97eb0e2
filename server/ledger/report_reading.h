#pragma once

// Reading a stored file whole, and a diagnostics report before the database is touched.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "ledger/types.h"

namespace tarvish::ledger {

// The whole file, however long.
Result<std::string> read_file(const std::filesystem::path& path);

// The line of `text` that holds byte `byte`, from 1.
int64_t line_at(std::string_view text, size_t byte);

// A diagnostics report, read before the database is touched: its text when it is small,
// else its summary, which the pages read alike; or why it is set aside.
struct Report {
    std::string json;
    std::optional<ParseError> error;
};

// Reports up to this size are kept as they came.
inline constexpr uint64_t kMostKeptReportBytes = 1u << 20;

// Reads the report as a stream in bounded memory; fails only when the file cannot be read.
Result<Report> read_report(const std::filesystem::path& path);

}  // namespace tarvish::ledger
