#pragma once

// Exact decimal amounts: an integer count of units at a decimal scale.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvish::ledger {

struct Decimal {
    int64_t units = 0;
    int scale = 0;  // digits after the decimal point, 0..18
};

// "-1234.50", "+3", ".5", "1,234.50" (comma groups of three before the point).
// Anything else, or more than 18 digits in all, gives nullopt.
std::optional<Decimal> parse_decimal(std::string_view text);

// The value written with exactly its scale: {-350, 2} gives "-3.50".
std::string format_decimal(const Decimal& value);

// Same value at a larger scale; nullopt when it does not fit.
std::optional<Decimal> rescale(const Decimal& value, int scale);

// Exact sum at the larger of both scales; nullopt on overflow.
std::optional<Decimal> add(const Decimal& a, const Decimal& b);

inline Decimal negate(const Decimal& value) {
    return {-value.units, value.scale};
}

}  // namespace tarvish::ledger
