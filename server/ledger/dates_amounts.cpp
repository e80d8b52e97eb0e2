// Dates and amounts as exports write them, read into the ledger's forms.

#include "dates_amounts.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/text.h"

namespace tarvish::ledger {
namespace {

// `month` must already lie in 1 to 12, because month - 1 indexes the table; make_date tests that
// first. 1900 divides by 100 but not by 400, so its February has 28 days, while that of 2000 has
// 29.
int days_in_month(int year, int month) {
    static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[static_cast<size_t>(month - 1)];
}

bool digits(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Needs text that digits has accepted. parse_date passes at most four characters, so the int
// cannot overflow.
int number(std::string_view text) {
    int value = 0;
    for (const char c : text) {
        value = value * 10 + (c - '0');
    }
    return value;
}

std::optional<std::string> make_date(int year, int month, int day) {
    // The month range is tested before days_in_month, which relies on it. A year of at least 1000
    // fills all four places of the template.
    if (year < 1000 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
        return std::nullopt;
    }
    std::string text = "0000-00-00";
    // Writes digits from position `end` leftwards and stops when the value runs out, so the
    // template's zeros stay in front: put(6, 1) leaves "01" as the month.
    const auto put = [&](size_t end, int value) {
        for (size_t i = end; value > 0; --i, value /= 10) {
            text[i] = static_cast<char>('0' + value % 10);
        }
    };
    put(3, year);
    put(6, month);
    put(9, day);
    return text;
}

}  // namespace

std::optional<std::string> parse_date(std::string_view text) {
    text = trim(text);
    // The size test comes first because the fixed positions after it need ten characters. Of what
    // follows the date only the separator is looked at; the time is dropped.
    if (text.size() >= 10 && digits(text.substr(0, 4)) && text[4] == '-' &&
        digits(text.substr(5, 2)) && text[7] == '-' && digits(text.substr(8, 2)) &&
        (text.size() == 10 || text[10] == ' ' || text[10] == 'T')) {
        return make_date(number(text.substr(0, 4)), number(text.substr(5, 2)),
                         number(text.substr(8, 2)));
    }
    if (text.size() >= 10 && digits(text.substr(0, 2)) && digits(text.substr(3, 2)) &&
        digits(text.substr(6, 4)) && text[2] == text[5] &&
        (text[2] == '-' || text[2] == '.' || text[2] == '/') &&
        (text.size() == 10 || text[10] == ' ')) {
        // "01/15/2024" starts as day 1, month 15 and is swapped to 2024-01-15, while "03/04/2024"
        // stays 3 April. With "13/13/2024" neither order works, and make_date refuses it.
        int day = number(text.substr(0, 2));
        int month = number(text.substr(3, 2));
        // Day first, unless only the other order is a date.
        if (month > 12 && day <= 12) {
            std::swap(day, month);
        }
        return make_date(number(text.substr(6, 4)), month, day);
    }
    return std::nullopt;
}

std::expected<Decimal, std::string> read_amount(std::string_view text, std::string_view column) {
    if (const auto amount = parse_decimal(text)) {
        return *amount;
    }
    // A number with more digits than the ledger keeps exactly is refused as such.
    const std::string_view digits =
        text.starts_with('-') || text.starts_with('+') ? text.substr(1) : text;
    // Leading zeros are skipped, as parse_decimal does. If nothing but zeros and separators is
    // there, the search gives npos, min turns that into the length, and the count is 0.
    const auto significant = std::count_if(
        digits.begin() +
            static_cast<std::ptrdiff_t>(std::min(digits.size(), digits.find_first_not_of("0.,"))),
        digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits.find_first_not_of("0123456789.,") == std::string_view::npos && significant > 18) {
        return std::unexpected("amount \"" + std::string(text) + "\" in column " +
                               std::string(column) +
                               " has more than the 18 digits the ledger holds");
    }
    return std::unexpected("unrecognised amount \"" + std::string(text) + "\" in column " +
                           std::string(column));
}

}  // namespace tarvish::ledger
