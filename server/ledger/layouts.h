#pragma once

// Header layouts of transaction exports and their mapping to normalised rows.
//
// A layout is recognised by a required subset of its columns (compared without case
// and surrounding blanks), so that exports that gain columns are still recognised:
//   wise-statement  TransferWise ID, Date, Amount, Currency, Description,
//                   Running Balance, Total fees
//   wise-history    ID, Status, Direction, Created on, Source amount (after fees),
//                   Source currency, Target amount (after fees), Target currency
//   generic         a date column (Date, Created on, Booking date, Transaction date,
//                   Value date) and Amount
// Anything else is refused at its first line.

#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "csv.h"
#include "dates_amounts.h"
#include "fold_case.h"
#include "parsed_row.h"
#include "row_keys.h"

namespace tarvish::ledger {

// Column positions by lower-cased, trimmed header name (the first of equal names).
class Header {
public:
    explicit Header(const std::vector<std::string>& names);
    bool has(std::initializer_list<std::string_view> names) const;
    // The first of `names` that the header has.
    std::optional<size_t> find(std::initializer_list<std::string_view> names) const {
        return find(std::span<const std::string_view>(names.begin(), names.size()));
    }
    std::optional<size_t> find(std::span<const std::string_view> names) const;

private:
    // Hashes names of any string type, so that looking a column up allocates nothing.
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view name) const {
            return std::hash<std::string_view>{}(name);
        }
    };
    std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> m_index;
};

// A file's layout, as its header names it.
class Layout {
public:
    // A header of no known layout is refused at the first line.
    static std::expected<Layout, CsvError> of(const std::vector<std::string>& names);
    const std::string& name() const { return m_name; }
    const std::vector<std::string>& names() const { return m_names; }
    // The record as a row, without its key; a date, amount or direction it cannot read
    // is an error at the record's line. Currencies are checked by check_currencies.
    std::expected<ParsedRow, CsvError> row(const CsvRecord& record) const;
    // The provider's id of the record, as its row would have it; empty for none.
    std::string_view provider_id(const CsvRecord& record) const;

private:
    enum class Kind { wise_statement, wise_history, generic };
    explicit Layout(const std::vector<std::string>& names) : m_names(names), m_header(names) {}
    Kind m_kind = Kind::generic;
    std::string m_name;
    std::vector<std::string> m_names;
    Header m_header;
};

// Keeps each currency code of the row in upper case; one that is not three letters is
// an error at the row's line.
std::expected<void, CsvError> check_currencies(ParsedRow& row);

// A last line without its line break that lacks some of the header's columns was cut
// short: an error at that line.
std::expected<void, CsvError> check_last_line(bool ends_with_line_break, int64_t last_line,
                                              size_t last_fields, size_t header_fields);

struct ParsedFile {
    std::string layout;
    // The JSON object keys of the widest row's columns, as JSON string literals joined
    // by ",": the header's names, a repeated name numbered " (2)", " (3)", ..., and
    // "column N" beyond the header.
    std::string column_keys;
    std::vector<ParsedRow> rows;
    // Rows that repeated an earlier row of the file exactly (same provider id, same
    // values) and were merged with it, and the line of the first of them.
    int64_t merged = 0;
    int64_t first_merged_line = 0;
};

// Parses a whole export held in memory; the error names the first line that cannot be
// read. A file of no known layout, a currency that is not three letters and a last
// line cut short are errors, so that nothing half-read is taken. A provider id
// repeated with other values is another transaction ("id:{id}#2", ...), except for the
// other currency's leg of a conversion; only a row repeated exactly is merged.
std::expected<ParsedFile, CsvError> parse_transactions(std::string_view text);

}  // namespace tarvish::ledger
