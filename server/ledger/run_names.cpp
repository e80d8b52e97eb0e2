// What a stored file's name says about its run.

#include "run_names.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

namespace tarvish::ledger {
namespace {

// Empty text does not count, so a name with nothing after its marker has no time, and a trailing "
// ()" is kept.
bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Drops the " (n)" that the store adds to a name that was taken.
std::string_view without_collision_number(std::string_view stem) {
    if (stem.ends_with(")")) {
        // The last " (" counts: "a (1) (2)" loses only " (2)".
        const size_t open = stem.rfind(" (");
        // The 3 is the " (" and the ")": for "x (12)", open is 1 and substr(3, 2) gives "12".
        if (open != std::string_view::npos &&
            all_digits(stem.substr(open + 2, stem.size() - open - 3))) {
            return stem.substr(0, open);
        }
    }
    return stem;
}

std::optional<int64_t> milliseconds(std::string_view text) {
    // Fifteen digits stay below 10^15, so the sum below cannot overflow an int64_t.
    if (!all_digits(text) || text.size() > 15) {
        return std::nullopt;
    }
    int64_t value = 0;
    for (const char c : text) {
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

NameInfo classify(std::string_view name) {
    if (name.ends_with(".csv")) {
        const std::string_view stem = without_collision_number(name.substr(0, name.size() - 4));
        // Searching from the end lets a provider's own name contain the marker; a marker at 0
        // would leave the provider empty and is refused.
        const size_t marker = stem.rfind("-transactions-");
        if (marker != std::string_view::npos && marker > 0) {
            if (const auto ms = milliseconds(stem.substr(marker + 14))) {
                return {RunKind::transactions, std::string(stem.substr(0, marker)), *ms};
            }
        }
    }
    if (name.starts_with("scrape-diagnostics-") && name.ends_with(".json")) {
        // The prefix has 19 characters and ".json" 5. They cannot overlap, so the name has at
        // least 24 and the subtraction cannot wrap.
        const std::string_view stem = without_collision_number(name.substr(19, name.size() - 24));
        // The time follows the last dash, so "my-bank-1700" gives "my-bank" and 1700.
        const size_t dash = stem.rfind('-');
        if (dash != std::string_view::npos && dash > 0) {
            if (const auto ms = milliseconds(stem.substr(dash + 1))) {
                return {RunKind::diagnostics, std::string(stem.substr(0, dash)), *ms};
            }
        }
    }
    return {RunKind::other, "", 0};
}

int64_t iso_milliseconds(std::string_view text) {
    struct tm parts {};
    if (text.size() < 19 ||
        std::sscanf(std::string(text.substr(0, 19)).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d",
                    &parts.tm_year, &parts.tm_mon, &parts.tm_mday, &parts.tm_hour, &parts.tm_min,
                    &parts.tm_sec) != 6) {
        return 0;
    }
    // struct tm counts years from 1900 and months from 0, so 2024-01 becomes 124 and 0.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    // timegm reads the fields as UTC; mktime would apply the server's time zone.
    return static_cast<int64_t>(::timegm(&parts)) * 1000;
}

std::string iso_time(int64_t ms) {
    const time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm parts {};
    ::gmtime_r(&seconds, &parts);
    // Seven ints of at most 11 characters, seven separators and the terminator need 85 bytes.
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

std::string_view run_kind_name(RunKind kind) {
    switch (kind) {
        case RunKind::transactions:
            return "transactions";
        case RunKind::diagnostics:
            return "diagnostics";
        case RunKind::other:
            break;
    }
    return "other";
}

// Reverses run_kind_name; an unknown name becomes other instead of failing.
RunKind run_kind_of(std::string_view name) {
    return name == "transactions"  ? RunKind::transactions
           : name == "diagnostics" ? RunKind::diagnostics
                                   : RunKind::other;
}

}  // namespace tarvish::ledger
