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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "csv.h"
#include "decimal.h"

namespace tarvish::ledger {

struct Leg {
    Decimal amount;
    std::string currency;
};

struct ParsedRow {
    int64_t line = 0;
    std::string key;  // "id:{provider id}" or "hash:{digest}:{occurrence}"
    std::string provider_id;
    std::string date;           // YYYY-MM-DD, empty in the unknown layout
    std::optional<Leg> amount;  // the row's signed amount; none in the unknown layout
    std::optional<Leg> second;  // the other leg of a conversion
    std::optional<Leg> fee;
    std::string description;
    std::string counterparty;
    std::string status;
    std::string exchange_rate;
    // Whether the legs change a balance (a cancelled transfer does not).
    bool booked = true;
    // The row's fields as JSON string literals joined by ","; columns_object pairs
    // them with the file's column_keys.
    std::string column_values;
    std::string search_text;  // case-folded description and counterparty
};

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

// Parses an export; the error names the first line that cannot be read. A file of no
// known layout, a currency that is not three letters and a last line cut short are
// errors, so that nothing half-read is taken. A provider id repeated with other values
// is another transaction ("id:{id}#2", ...), except for the other currency's leg of a
// conversion; only a row repeated exactly is merged.
std::expected<ParsedFile, CsvError> parse_transactions(std::string_view text);

// "2024-01-15", "2024-01-15 10:23:45", "2024-01-15T10:23:45Z", "15-01-2024",
// "15.01.2024", "15/01/2024" give "2024-01-15"; nullopt otherwise.
std::optional<std::string> parse_date(std::string_view text);

// A row's columns as one JSON object ({"key":"value",...}), each of `values` under
// the key at the same place in `keys` (both JSON string literals joined by ",").
std::string columns_object(std::string_view keys, std::string_view values);

// The first 128 bits of the SHA-256 of `data`, in hex.
std::string sha256_hex(std::string_view data);

// Unicode case folding for text search.
std::string fold_case(std::string_view text);

}  // namespace tarvish::ledger
