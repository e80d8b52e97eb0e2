#pragma once

// CSV as exports write it: RFC 4180 with a UTF-8 byte-order mark, CRLF, LF or CR
// line ends, quoted fields holding commas, quotes and line breaks, and blank lines
// (a trailing one above all) that hold no record.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tarvish::ledger {

struct CsvRecord {
    std::vector<std::string> fields;
    int64_t line = 0;  // 1-based line on which the record starts
};

struct CsvError {
    std::string message;
    int64_t line = 0;
};

// Reads records one at a time, reusing the storage of the record it fills.
class CsvReader {
public:
    // Fails when the text is not UTF-8 without NUL characters.
    static std::expected<CsvReader, CsvError> open(std::string_view text);
    // Fills `record` with the next record; false at the end of the text.
    std::expected<bool, CsvError> next(CsvRecord& record);

private:
    explicit CsvReader(std::string_view text) : m_text(text) {}
    bool line_end();
    std::string_view m_text;
    size_t m_pos = 0;
    int64_t m_line = 1;
};

// The text must be UTF-8; the first record is the header like any other.
std::expected<std::vector<CsvRecord>, CsvError> parse_csv(std::string_view text);

}  // namespace tarvish::ledger
