#pragma once

// Reading a stored transactions file into the ledger in chunks of bounded size, inside
// the caller's transaction, so that memory does not grow with the file's length.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "core/result.h"
#include "csv.h"
#include "db.h"

namespace tarvish::ledger {

struct FileCounts {
    std::string layout;
    int64_t total = 0;  // rows in the file
    int64_t fresh = 0;
    int64_t known = 0;
    // Rows that repeated an earlier row of the file exactly, and the first one's line.
    int64_t merged = 0;
    int64_t first_merged_line = 0;
};

// Where a file belongs.
struct FileRun {
    int64_t run_id = 0;
    int64_t run_ms = 0;
    std::string provider;
    // Where the rows stored so far are counted, for a page that shows the reading.
    std::atomic<int64_t>* rows_read = nullptr;
};

// Why a file's rows are not in the ledger: the file refuses them (its message and the
// line that does), or the database failed. Either error converts to it, so both pass up
// through TARVISH_TRY.
struct IngestError {
    enum class Source { file, database };

    IngestError(CsvError refusal)
        : source(Source::file), message(std::move(refusal.message)), line(refusal.line) {}
    IngestError(std::string failure) : source(Source::database), message(std::move(failure)) {}

    Source source;
    std::string message;
    int64_t line = 0;  // of the file, for a refusal
};

// Reads the file at `path` into run `run`. A refusal names the line that refuses the
// file, which the caller records after rolling back what was written. Rows are keyed as
// the whole-file parse keys them; the state that spans chunks (ids and contents seen) is
// kept in temporary tables.
std::expected<FileCounts, IngestError> ingest_file(Connection& connection,
                                                   const std::filesystem::path& path,
                                                   const FileRun& run);

}  // namespace tarvish::ledger
