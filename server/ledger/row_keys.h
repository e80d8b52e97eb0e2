#pragma once

// What identifies a row and keeps its columns: content digests, the JSON keys of a
// file's columns, and a row's columns as JSON.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "csv.h"
#include "parsed_row.h"

namespace tarvish::ledger {

// The JSON object keys of a row's columns, already escaped: the header's names, a
// repeated name numbered " (2)", " (3)", ..., and "column N" beyond the header. A
// key depends only on the keys before it, so one list serves every row of a file.
class ColumnKeys {
public:
    explicit ColumnKeys(std::vector<std::string> header) : m_header(std::move(header)) {}
    // The key of column `index` with its ":".
    const std::string& key(size_t index);
    // The keys of the first `width` columns, joined by "," (without their ":").
    std::string joined(size_t width);

private:
    std::vector<std::string> m_header;
    std::vector<std::string> m_keys;
    std::unordered_set<std::string> m_taken;
};

// The record's fields as JSON string literals joined by ",".
std::string column_values(const CsvRecord& record);

// The digest under which a row without a provider id is keyed
// ("hash:{digest}:{occurrence within the file}").
std::string content_digest(const ParsedRow& row, ColumnKeys& keys, const CsvRecord& record);

// A row's columns as one JSON object ({"key":"value",...}), each of `values` under
// the key at the same place in `keys` (both JSON string literals joined by ",").
std::string columns_object(std::string_view keys, std::string_view values);

// The first 128 bits of the SHA-256 of `data`, in hex.
std::string short_digest_hex(std::string_view data);

}  // namespace tarvish::ledger
