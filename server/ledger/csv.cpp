#include "csv.h"

#include <algorithm>

#include "core/try.h"
#include "core/utf8.h"

namespace tarvish::ledger {
namespace {

// A file is read in pieces of this size.
constexpr size_t kPieceBytes = 64 * 1024;

// Position of the first byte that is not part of well-formed UTF-8 or is NUL (which
// PostgreSQL text cannot hold), or npos.
size_t invalid_text_at(std::string_view text) {
    return std::min(tarvish::invalid_utf8_at(text), text.find('\0'));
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

std::unexpected<CsvError> not_utf8(int64_t line) {
    return std::unexpected(CsvError{"the file is not UTF-8 text without NUL characters", line});
}

}  // namespace

std::expected<CsvReader, CsvError> CsvReader::open(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    if (const size_t bad = invalid_text_at(text); bad != std::string_view::npos) {
        return not_utf8(line_of(text, bad));
    }
    CsvReader reader;
    reader.m_text = text;
    reader.m_last = text.empty() ? '\0' : text.back();
    return reader;
}

std::expected<CsvReader, CsvError> CsvReader::open_file(const std::filesystem::path& path) {
    CsvReader reader;
    reader.m_file = std::make_unique<std::ifstream>(path, std::ios::binary);
    if (!*reader.m_file) {
        return std::unexpected(CsvError{"cannot read " + path.filename().string(), 0});
    }
    reader.m_final = false;
    return reader;
}

std::expected<bool, CsvError> CsvReader::read_piece() {
    if (m_final) {
        return false;
    }
    // What is read already goes; the record being read stays.
    m_buffer.erase(0, m_pos);
    m_checked -= m_pos;
    m_pos = 0;
    const size_t old = m_buffer.size();
    m_buffer.resize(old + kPieceBytes);
    m_file->read(m_buffer.data() + old, static_cast<std::streamsize>(kPieceBytes));
    const auto got = static_cast<size_t>(m_file->gcount());
    m_buffer.resize(old + got);
    if (m_file->bad()) {
        return std::unexpected(CsvError{"the file could not be read", m_checked_lines});
    }
    if (got == 0) {
        m_final = true;
    } else {
        m_last = m_buffer.back();
    }
    if (!m_started) {
        if (m_buffer.size() < 3 && !m_final) {
            return true;
        }
        m_started = true;
        if (m_buffer.starts_with("\xEF\xBB\xBF")) {
            m_buffer.erase(0, 3);
        }
    }
    const std::string_view unchecked = std::string_view(m_buffer).substr(m_checked);
    const size_t bad = invalid_text_at(unchecked);
    // A character cut by the end of the piece is checked with the next one.
    const bool cut = bad != std::string_view::npos && unchecked[bad] != '\0' && !m_final &&
                     unchecked.size() - bad < 4;
    const size_t good = bad == std::string_view::npos ? unchecked.size() : bad;
    for (const char c : unchecked.substr(0, good)) {
        // A CR LF pair ends one line.
        if (c == '\r' || (c == '\n' && m_previous != '\r')) {
            ++m_checked_lines;
        }
        m_previous = c;
    }
    if (bad != std::string_view::npos && !cut) {
        return not_utf8(m_checked_lines);
    }
    m_checked += good;
    return true;
}

void CsvReader::view() {
    if (m_file) {
        m_text = std::string_view(m_buffer.data(), m_checked);
    }
}

std::expected<void, CsvError> CsvReader::check_rest() {
    while (m_file) {
        m_pos = m_checked;
        if (!TARVISH_TRY(read_piece())) {
            break;
        }
    }
    return {};
}

// Consumes one line end at the position if there is one.
bool CsvReader::line_end() {
    const size_t size = m_text.size();
    if (m_pos < size && m_text[m_pos] == '\r') {
        ++m_pos;
        if (m_pos < size && m_text[m_pos] == '\n') {
            ++m_pos;
        }
        ++m_line;
        return true;
    }
    if (m_pos < size && m_text[m_pos] == '\n') {
        ++m_pos;
        ++m_line;
        return true;
    }
    return false;
}

std::expected<bool, CsvError> CsvReader::next(CsvRecord& record) {
    while (true) {
        view();
        auto read = read_record(record);
        if (!m_short || m_final) {
            return read;
        }
        // The record may go on in the next piece: it is read again from its start.
        if (m_checked - m_pos >= kMaxRecordBytes) {
            return std::unexpected(CsvError{
                "a line here is longer than the 1 MiB the ledger reads as one record", m_line});
        }
        TARVISH_TRY(read_piece());
    }
}

// Reads a record from the text held; m_short tells whether it ran into the end of
// that text, in which case m_pos and m_line are back at the record's start.
std::expected<bool, CsvError> CsvReader::read_record(CsvRecord& record) {
    const std::string_view text = m_text;
    const size_t size = text.size();
    m_short = false;
    // A line with nothing on it holds no record.
    while (line_end()) {
    }
    if (m_pos >= size) {
        m_short = true;
        // A CR at the end may be the first half of a CR LF.
        if (!m_final && m_pos > 0 && text[m_pos - 1] == '\r') {
            --m_pos;
            --m_line;
        }
        return false;
    }
    const size_t start = m_pos;
    const int64_t start_line = m_line;
    const auto cut = [&] {
        m_short = true;
        m_pos = start;
        m_line = start_line;
    };
    record.line = m_line;
    // The record's strings keep their capacity from one record to the next.
    size_t count = 0;
    while (true) {
        if (count == kMaxRecordFields) {
            return std::unexpected(CsvError{
                "a line here has more than " + std::to_string(kMaxRecordFields) + " fields",
                start_line});
        }
        if (count == record.fields.size()) {
            record.fields.emplace_back();
        }
        std::string& field = record.fields[count++];
        field.clear();
        if (m_pos < size && text[m_pos] == '"') {
            const int64_t quote_line = m_line;
            ++m_pos;
            while (true) {
                const size_t quote = text.find('"', m_pos);
                if (quote == std::string_view::npos) {
                    if (!m_final) {
                        cut();
                        return false;
                    }
                    return std::unexpected(CsvError{"a quoted field is not closed", quote_line});
                }
                const std::string_view part = text.substr(m_pos, quote - m_pos);
                m_line += static_cast<int64_t>(std::count(part.begin(), part.end(), '\n'));
                // Lone CR line ends inside a field count as lines too.
                for (size_t i = 0; i < part.size(); ++i) {
                    if (part[i] == '\r' && (i + 1 >= part.size() || part[i + 1] != '\n')) {
                        ++m_line;
                    }
                }
                field.append(part);
                m_pos = quote + 1;
                if (m_pos < size && text[m_pos] == '"') {
                    field += '"';
                    ++m_pos;
                    continue;
                }
                break;
            }
            if (m_pos < size && text[m_pos] != ',' && text[m_pos] != '\r' && text[m_pos] != '\n') {
                return std::unexpected(CsvError{"unexpected text after a closing quote", m_line});
            }
        } else {
            const size_t end = text.find_first_of(",\r\n", m_pos);
            const size_t stop = end == std::string_view::npos ? size : end;
            field.append(text.substr(m_pos, stop - m_pos));
            m_pos = stop;
        }
        if (m_pos < size && text[m_pos] == ',') {
            ++m_pos;
            continue;
        }
        line_end();
        break;
    }
    // Whatever follows may still belong to this record (a quote, a LF after CR).
    if (m_pos >= size && !m_final) {
        cut();
        return false;
    }
    record.fields.resize(count);
    return true;
}

std::expected<std::vector<CsvRecord>, CsvError> parse_csv(std::string_view text) {
    auto reader = TARVISH_TRY(CsvReader::open(text));
    std::vector<CsvRecord> records;
    while (true) {
        CsvRecord record;
        if (!TARVISH_TRY(reader.next(record))) {
            return records;
        }
        records.push_back(std::move(record));
    }
}

}  // namespace tarvish::ledger
