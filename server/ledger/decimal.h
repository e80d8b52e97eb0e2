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

__extension__ using WideUnits = __int128;

// An exact sum of any number of stored amounts: 128 bits hold more than 10^20 amounts
// of eighteen digits at one scale. A sum that still leaves that range is marked, so
// that one currency's total can say so while every other stays exact.
struct WideSum {
    WideUnits units = 0;
    int scale = 0;
    bool out_of_range = false;

    void add(const Decimal& value) { add_units(value.units, value.scale); }
    void add_units(WideUnits more, int more_scale);
    void add_sum(const WideSum& other);
};

// The sum written like format_decimal, or "out of range".
std::string format_sum(const WideSum& sum);

// Decimal digits with an optional sign, as a database writes a sum; nullopt otherwise.
std::optional<WideUnits> parse_units(std::string_view text);

}  // namespace tarvish::ledger
