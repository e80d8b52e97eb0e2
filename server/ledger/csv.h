#pragma once

// CSV as exports write it: RFC 4180 with a UTF-8 byte-order mark, CRLF, LF or CR
// line ends, quoted fields holding separators, quotes and line breaks, and blank lines
// (a trailing one above all) that hold no record. The separator is the comma, or the
// semicolon or TAB when the header line holds more of those; a file in UTF-16 with its
// byte-order mark is read as its UTF-8 text. A file is read in pieces, so that
// memory never grows with its length.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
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

// The longest record and the most fields one record may have; no export comes near.
inline constexpr size_t kMaxRecordBytes = size_t{1} << 20;
inline constexpr size_t kMaxRecordFields = 10000;

// Reads records one at a time, reusing the storage of the record it fills.
class CsvReader {
public:
    // Fails when the text is neither UTF-8 nor UTF-16 with a byte-order mark, or holds
    // a NUL character.
    static std::expected<CsvReader, CsvError> open(std::string_view text);
    // Reads the file in pieces; the UTF-8 check travels with the reading, so a fault
    // in it shows when its piece is read.
    static std::expected<CsvReader, CsvError> open_file(const std::filesystem::path& path);
    // Fills `record` with the next record; false at the end of the text.
    std::expected<bool, CsvError> next(CsvRecord& record);
    // Reads what is left of a file only to check that it is UTF-8 without NUL.
    std::expected<void, CsvError> check_rest();
    // Whether the text ends with a line break; known once the reader is at its end.
    bool ends_with_line_break() const { return m_last == '\n' || m_last == '\r'; }

private:
    CsvReader() = default;
    bool line_end();
    std::expected<bool, CsvError> read_record(CsvRecord& record);
    // Appends the next piece of the file; false at its end.
    std::expected<bool, CsvError> read_piece();
    void view();

    // Reads the next piece of the file into m_buffer as UTF-8, from UTF-16 when the file
    // began with its mark.
    void append_piece();

    std::string_view m_text;
    char m_separator = ',';
    bool m_separator_known = false;
    bool m_utf16 = false;
    bool m_little_endian = true;
    std::string m_odd;    // a UTF-16 byte, or a unit of a pair, left for the next piece
    std::string m_owned;  // a text given in UTF-16, as UTF-8
    size_t m_pos = 0;
    int64_t m_line = 1;
    // Whether the last read ran into the end of the text held so far.
    bool m_short = false;
    char m_last = 0;
    // Reading a file: the text is m_buffer up to m_checked, the part whose UTF-8 is
    // checked; m_final once the file has no more.
    std::unique_ptr<std::ifstream> m_file;
    std::string m_buffer;
    size_t m_checked = 0;
    bool m_final = true;
    bool m_started = false;
    int64_t m_checked_lines = 1;  // line of the byte at m_checked
    char m_previous = 0;          // the byte before m_checked
};

// The text must be UTF-8; the first record is the header like any other.
std::expected<std::vector<CsvRecord>, CsvError> parse_csv(std::string_view text);

}  // namespace tarvish::ledger
