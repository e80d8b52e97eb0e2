// What identifies a row and keeps its columns: content digests, the JSON keys of a
// file's columns, and a row's columns as JSON.

#include "row_keys.h"

#include <span>

#include "core/digest.h"
#include "core/hex.h"
#include "core/js_literal.h"

namespace tarvish::ledger {
namespace {

// The number with trailing zeros of its fraction dropped, for content hashes.
std::string canonical(const Decimal& value) {
    std::string text = format_decimal(value);
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') {
            text.pop_back();
        }
        if (text.back() == '.') {
            text.pop_back();
        }
    }
    return text == "-0" ? "0" : text;
}

std::string hex_digest(std::string_view data) {
    // 128 bits are plenty to tell rows apart.
    const Sha256 digest = sha256(data);
    return hex_lower(std::span(digest).first(16));
}

std::string columns_json(ColumnKeys& keys, const CsvRecord& record) {
    std::string out = "{";
    for (size_t i = 0; i < record.fields.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        out += keys.key(i);
        // Escaped as nlohmann::json's dump() escapes, so that content hashes of rows
        // stored before stay the same.
        append_json_string_literal(out, record.fields[i]);
    }
    out += '}';
    return out;
}

// The content that identifies a row without a provider id.
// `columns` is the row's columns as a JSON object, which only a row without an
// amount (of the unknown layout) is told apart by.
std::string content_of(const ParsedRow& row, std::string_view columns) {
    std::string content = row.date;
    const auto append = [&](std::string_view part) {
        content += '\x1f';
        content += part;
    };
    const auto append_leg = [&](const std::optional<Leg>& leg) {
        append(leg ? canonical(leg->amount) : "");
        append(leg ? leg->currency : "");
    };
    append_leg(row.amount);
    append_leg(row.second);
    append_leg(row.fee);
    append(row.description);
    append(row.counterparty);
    append(row.status);
    if (!row.amount) {
        append(columns);
    }
    return content;
}

// The end of the JSON string literal that starts at `at`.
size_t literal_end(std::string_view text, size_t at) {
    size_t i = at + 1;
    while (i < text.size() && text[i] != '"') {
        i += text[i] == '\\' ? size_t{2} : size_t{1};
    }
    return std::min(i + 1, text.size());
}

}  // namespace

const std::string& ColumnKeys::key(size_t index) {
    while (m_keys.size() <= index) {
        const size_t i = m_keys.size();
        std::string name = i < m_header.size() ? m_header[i] : "column " + std::to_string(i + 1);
        for (unsigned n = 2; m_taken.contains(name); ++n) {
            name = (i < m_header.size() ? m_header[i] : "column") + " (" + std::to_string(n) + ")";
        }
        std::string escaped;
        append_json_string_literal(escaped, name);
        escaped += ':';
        m_keys.push_back(std::move(escaped));
        m_taken.insert(std::move(name));
    }
    return m_keys[index];
}

std::string ColumnKeys::joined(size_t width) {
    std::string out;
    for (size_t i = 0; i < width; ++i) {
        const std::string& name = key(i);
        if (i > 0) {
            out += ',';
        }
        out.append(name, 0, name.size() - 1);  // without its ":"
    }
    return out;
}

// Escaped as columns_json escapes them.
std::string column_values(const CsvRecord& record) {
    std::string out;
    for (size_t i = 0; i < record.fields.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        append_json_string_literal(out, record.fields[i]);
    }
    return out;
}

std::string content_digest(const ParsedRow& row, ColumnKeys& keys, const CsvRecord& record) {
    return hex_digest(content_of(row, row.amount ? std::string() : columns_json(keys, record)));
}

std::string columns_object(std::string_view keys, std::string_view values) {
    std::string out = "{";
    size_t key = 0;
    size_t value = 0;
    while (value < values.size() && key < keys.size()) {
        const size_t key_end = literal_end(keys, key);
        const size_t value_end = literal_end(values, value);
        if (out.size() > 1) {
            out += ',';
        }
        out.append(keys.substr(key, key_end - key));
        out += ':';
        out.append(values.substr(value, value_end - value));
        key = key_end + 1;  // past the ","
        value = value_end + 1;
    }
    out += '}';
    return out;
}

std::string short_digest_hex(std::string_view data) {
    return hex_digest(data);
}

}  // namespace tarvish::ledger
