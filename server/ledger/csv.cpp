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

std::expected<CsvReader, CsvError> CsvReader::open(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    if (const size_t bad = invalid_utf8_at(text); bad != std::string_view::npos) {
        return std::unexpected(
            CsvError{"the file is not UTF-8 text without NUL characters", line_of(text, bad)});
    }
    return CsvReader(text);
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
    const std::string_view text = m_text;
    const size_t size = text.size();
    // A line with nothing on it holds no record.
    while (line_end()) {
    }
    if (m_pos >= size) {
        return false;
    }
    record.line = m_line;
    // The record's strings keep their capacity from one record to the next.
    size_t count = 0;
    while (true) {
        if (count == record.fields.size()) {
            record.fields.emplace_back();
        }
        std::string& field = record.fields[count++];
        field.clear();
        if (m_pos < size && text[m_pos] == '"') {
            const int64_t start_line = m_line;
            ++m_pos;
            while (true) {
                const size_t quote = text.find('"', m_pos);
                if (quote == std::string_view::npos) {
                    return std::unexpected(CsvError{"a quoted field is not closed", start_line});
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
    record.fields.resize(count);
    return true;
}

std::expected<std::vector<CsvRecord>, CsvError> parse_csv(std::string_view text) {
    auto reader = CsvReader::open(text);
    if (!reader) {
        return std::unexpected(reader.error());
    }
    std::vector<CsvRecord> records;
    while (true) {
        CsvRecord record;
        auto more = reader->next(record);
        if (!more) {
            return std::unexpected(more.error());
        }
        if (!*more) {
            return records;
        }
        records.push_back(std::move(record));
    }
}

}  // namespace tarvish::ledger
