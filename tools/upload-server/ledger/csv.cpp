/*
 * Turns CSV text into records of fields, each record carrying the line it starts on, or into an
 * error with a line number. The text is stripped of a byte order mark and checked as a whole
 * before any parsing, so the loop after that can compare single bytes. The loop moves one position
 * through the text and keeps a line counter in step with it, taking LF, CRLF and a lone CR as line
 * ends. The first error ends the parse and no records are returned.
 */
#include "csv.h"

#include <algorithm>

#include "core/utf8.h"

namespace tarvish::ledger {
namespace {

// Position of the first byte that is not part of well-formed UTF-8 or is NUL (which
// PostgreSQL text cannot hold), or npos.
size_t invalid_utf8_at(std::string_view text) {
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = begin + text.size();
    for (const unsigned char* p = begin; p < end;) {
        if (*p == 0) {
            return static_cast<size_t>(p - begin);
        }
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const size_t length = utf8_sequence_length(p, end);
        if (length == 0) {
            return static_cast<size_t>(p - begin);
        }
        p += length;
    }
    return std::string_view::npos;
}

int64_t line_of(std::string_view text, size_t pos) {
    int64_t line = 1;
    for (size_t i = 0; i < pos && i < text.size(); ++i) {
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
            ++line;
        }
    }
    return line;
}

}  // namespace

std::expected<std::vector<CsvRecord>, CsvError> parse_csv(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    if (const size_t bad = invalid_utf8_at(text); bad != std::string_view::npos) {
        return std::unexpected(
            CsvError{"the file is not UTF-8 text without NUL characters", line_of(text, bad)});
    }
    std::vector<CsvRecord> records;
    CsvRecord record;
    std::string field;
    int64_t line = 1;
    size_t pos = 0;
    const size_t size = text.size();
    // Consumes one line end at pos if there is one.
    const auto line_end = [&]() {
        if (pos < size && text[pos] == '\r') {
            ++pos;
            if (pos < size && text[pos] == '\n') {
                ++pos;
            }
            ++line;
            return true;
        }
        if (pos < size && text[pos] == '\n') {
            ++pos;
            ++line;
            return true;
        }
        return false;
    };
    while (pos < size) {
        // Taken before any field is read, since a quoted field can carry the record over several
        // lines.
        record.line = line;
        record.fields.clear();
        // A line with nothing on it holds no record.
        if (line_end()) {
            continue;
        }
        while (true) {
            field.clear();
            if (pos < size && text[pos] == '"') {
                const int64_t start_line = line;
                ++pos;
                while (true) {
                    const size_t quote = text.find('"', pos);
                    if (quote == std::string_view::npos) {
                        return std::unexpected(
                            CsvError{"a quoted field is not closed", start_line});
                    }
                    // Commas and line ends in this part are data and are copied as they stand, so
                    // only the line counter has to follow them.
                    const std::string_view part = text.substr(pos, quote - pos);
                    line += static_cast<int64_t>(std::count(part.begin(), part.end(), '\n'));
                    // Lone CR line ends inside a field count as lines too.
                    for (size_t i = 0; i < part.size(); ++i) {
                        if (part[i] == '\r' && (i + 1 >= part.size() || part[i + 1] != '\n')) {
                            ++line;
                        }
                    }
                    field.append(part);
                    pos = quote + 1;
                    // Two quotes in a row stand for one quote in the field, and the search goes on
                    // behind them: "a""b" gives a"b.
                    if (pos < size && text[pos] == '"') {
                        field += '"';
                        ++pos;
                        continue;
                    }
                    break;
                }
                // Only a comma, a line end or the end of the text may follow the closing quote, so
                // "a"b is refused.
                if (pos < size && text[pos] != ',' && text[pos] != '\r' && text[pos] != '\n') {
                    return std::unexpected(CsvError{"unexpected text after a closing quote", line});
                }
            } else {
                // An unquoted field runs to the next comma or line end; a quote inside it is kept
                // as an ordinary character.
                const size_t end = text.find_first_of(",\r\n", pos);
                const size_t stop = end == std::string_view::npos ? size : end;
                field.append(text.substr(pos, stop - pos));
                pos = stop;
            }
            record.fields.push_back(field);
            if (pos < size && text[pos] == ',') {
                // The loop goes round again even at the end of the text, so a trailing comma
                // yields a last empty field: a, has two fields.
                ++pos;
                continue;
            }
            line_end();
            break;
        }
        records.push_back(std::move(record));
        record = CsvRecord{};
    }
    return records;
}

}  // namespace tarvish::ledger
