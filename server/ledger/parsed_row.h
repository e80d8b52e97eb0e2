#pragma once

// A row of an export in the ledger's terms, before it is stored.

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace tarvish::ledger
