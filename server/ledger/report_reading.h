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

// A diagnostics report, read before the database is touched.
struct Report {
    std::string json;
    std::optional<ParseError> error;
};

Report read_report(const std::string& text);

}  // namespace tarvish::ledger
