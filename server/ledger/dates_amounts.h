#pragma once

// Dates and amounts as exports write them, read into the ledger's forms.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "decimal.h"

namespace tarvish::ledger {

// "2024-01-15", "2024-01-15 10:23:45", "2024-01-15T10:23:45Z", "15-01-2024",
// "15.01.2024", "15/01/2024" give "2024-01-15"; nullopt otherwise.
std::optional<std::string> parse_date(std::string_view text);

// The amount in `text`, read exactly; the error says why it cannot be, naming `column`.
std::expected<Decimal, std::string> read_amount(std::string_view text, std::string_view column);

}  // namespace tarvish::ledger
