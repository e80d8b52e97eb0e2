/*
 * Does exact decimal arithmetic on integers, with no floating point. parse_decimal turns text into
 * units and a scale, rescale brings two values to one scale so that add can sum them, and both
 * keep to eighteen digits. WideSum does the same in 128 bits for long totals and, once out of
 * range, stays marked so. Both formatters pass their digits to with_point, which places the point.
 */
#include "decimal.h"

namespace tarvish::ledger {
namespace {

constexpr int kMaxDigits = 18;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::optional<Decimal> parse_decimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A second point ends up in the fraction, as would a comma after the first one, and the digit
    // test in the last loop refuses it.
    const size_t point = text.find('.');
    std::string_view whole = text.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    if (whole.empty() && fraction.empty()) {
        return std::nullopt;
    }
    std::string digits;
    // Thousands separators are accepted only in their exact places.
    if (whole.find(',') != std::string_view::npos) {
        // The first group has one to three digits, the others exactly three: "1,234,567" passes,
        // "12,34" and ",123" do not. For the last group `comma` is npos, and substr cuts the
        // oversized length to what is left.
        size_t group_start = 0;
        bool first = true;
        while (true) {
            const size_t comma = whole.find(',', group_start);
            const std::string_view group = whole.substr(group_start, comma - group_start);
            if ((first && (group.empty() || group.size() > 3)) || (!first && group.size() != 3)) {
                return std::nullopt;
            }
            first = false;
            digits.append(group);
            if (comma == std::string_view::npos) {
                break;
            }
            group_start = comma + 1;
        }
    } else {
        digits.append(whole);
    }
    digits.append(fraction);
    // The fraction is limited on its own, zeros included, because its length becomes the scale,
    // which must stay within 18.
    if (digits.empty() || fraction.size() > static_cast<size_t>(kMaxDigits)) {
        return std::nullopt;
    }
    // Leading zeros do not count against the limit.
    const size_t first_nonzero = digits.find_first_not_of('0');
    // "0.05" gives the digits "005", of which one counts. If all are zeros there is no first
    // nonzero digit, and the value is accepted as 0.
    if (first_nonzero != std::string::npos &&
        digits.size() - first_nonzero > static_cast<size_t>(kMaxDigits)) {
        return std::nullopt;
    }
    // Eighteen digits stay below 10^18, well inside int64_t, so the loop cannot overflow.
    // "-1,234.50" ends as units -123450 at scale 2.
    int64_t units = 0;
    for (const char c : digits) {
        if (!is_digit(c)) {
            return std::nullopt;
        }
        units = units * 10 + (c - '0');
    }
    return Decimal{negative ? -units : units, static_cast<int>(fraction.size())};
}

namespace {

// The digits of a magnitude written with `scale` of them after the point, with at least
// one before it, and the sign.
std::string with_point(std::string digits, int scale_digits, bool negative) {
    // Zeros are padded in front until one digit stands before the point: "5" at scale 2 becomes
    // "005" and then "0.05".
    const auto scale = static_cast<size_t>(scale_digits);
    if (digits.size() <= scale) {
        digits = std::string(scale + 1 - digits.size(), '0') + digits;
    }
    std::string out = negative ? "-" : "";
    out.append(digits, 0, digits.size() - scale);
    if (scale > 0) {
        out += '.';
        out.append(digits, digits.size() - scale, scale);
    }
    return out;
}

}  // namespace

std::string format_decimal(const Decimal& value) {
    const bool negative = value.units < 0;
    // Counts of units never reach the most negative value: parse and add keep
    // to eighteen digits.
    return with_point(std::to_string(negative ? -value.units : value.units), value.scale,
                      negative);
}

std::optional<Decimal> rescale(const Decimal& value, int scale) {
    // A smaller scale is refused because it could drop digits.
    if (scale < value.scale || scale > kMaxDigits) {
        return std::nullopt;
    }
    int64_t units = value.units;
    for (int i = value.scale; i < scale; ++i) {
        // Tested before multiplying: up to 99,999,999,999,999,999 the product still has at most
        // eighteen digits. {15, 1} at scale 3 becomes {1500, 3}.
        if (units > 999'999'999'999'999'999 / 10 || units < -999'999'999'999'999'999 / 10) {
            return std::nullopt;
        }
        units *= 10;
    }
    return Decimal{units, scale};
}

std::optional<Decimal> add(const Decimal& a, const Decimal& b) {
    const int scale = a.scale > b.scale ? a.scale : b.scale;
    const auto left = rescale(a, scale);
    const auto right = rescale(b, scale);
    if (!left || !right) {
        return std::nullopt;
    }
    // Two values of eighteen digits sum to less than 2 * 10^18, which int64_t holds, so the limit
    // can be checked afterwards. 1.5 + 0.25 is 150 + 25, giving {175, 2}.
    const int64_t sum = left->units + right->units;
    if (sum > 999'999'999'999'999'999 || sum < -999'999'999'999'999'999) {
        return std::nullopt;
    }
    return Decimal{sum, scale};
}

namespace {

// On overflow `units` is left with a wrapped value, so a caller must not use it after false. Does
// nothing when `from` is not below `to`.
bool scale_up(WideUnits& units, int from, int to) {
    for (int i = from; i < to; ++i) {
        if (__builtin_mul_overflow(units, 10, &units)) {
            return false;
        }
    }
    return true;
}

}  // namespace

void WideSum::add_units(WideUnits more, int more_scale) {
    if (out_of_range) {
        return;
    }
    // Whichever side has the smaller scale is scaled up, so no digits are lost: adding 2.25 to a
    // sum of 1.5 turns 15 into 150 and gives 375 at scale 2.
    if (more_scale > scale) {
        if (!scale_up(units, scale, more_scale)) {
            out_of_range = true;
            return;
        }
        scale = more_scale;
    } else if (!scale_up(more, more_scale, scale)) {
        out_of_range = true;
        return;
    }
    out_of_range = __builtin_add_overflow(units, more, &units);
}

void WideSum::add_sum(const WideSum& other) {
    // The units of a sum out of range mean nothing, so only the mark is carried over.
    if (other.out_of_range) {
        out_of_range = true;
        return;
    }
    add_units(other.units, other.scale);
}

std::string format_sum(const WideSum& sum) {
    if (sum.out_of_range) {
        return "out of range";
    }
    const bool negative = sum.units < 0;
    // Digits from the magnitude taken as unsigned, which also holds the most negative value.
    __extension__ using Unsigned = unsigned __int128;
    // Subtracting from zero in unsigned arithmetic wraps modulo 2^128 and yields the magnitude,
    // where negating the signed value could overflow.
    Unsigned magnitude = negative ? Unsigned(0) - static_cast<Unsigned>(sum.units)
                                  : static_cast<Unsigned>(sum.units);
    std::string digits;
    // The body runs once even for zero, which therefore gives "0" and not an empty string.
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    } while (magnitude != 0);
    return with_point(std::move(digits), sum.scale, negative);
}

std::optional<WideUnits> parse_units(std::string_view text) {
    const bool negative = text.starts_with('-');
    if (negative || text.starts_with('+')) {
        text.remove_prefix(1);
    }
    // 38 digits stay below 10^38, and 128 signed bits reach about 1.7 * 10^38, so the loop cannot
    // overflow. Leading zeros count here, unlike in parse_decimal.
    if (text.empty() || text.size() > 38) {
        return std::nullopt;
    }
    WideUnits units = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        units = units * 10 + (c - '0');
    }
    return negative ? -units : units;
}

}  // namespace tarvish::ledger
