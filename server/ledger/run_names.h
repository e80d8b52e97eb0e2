#pragma once

// What a stored file's name says about its run: its kind, its provider and its time,
// and the times of runs written as text.

#include <cstdint>
#include <string>
#include <string_view>

#include "ledger/types.h"

namespace tarvish::ledger {

struct NameInfo {
    RunKind kind = RunKind::other;
    std::string provider;
    int64_t time_ms = 0;
};

// "{provider}-transactions-{ms}.csv" and "scrape-diagnostics-{provider}-{ms}.json",
// with or without the " (n)" the store adds to a taken name; anything else is "other".
NameInfo classify(std::string_view name);

// "2024-01-02T10:00:00Z" (fractions allowed) as milliseconds since the epoch; 0 if unreadable.
int64_t iso_milliseconds(std::string_view text);

// Milliseconds since the epoch as "2024-01-02T10:00:00.000Z".
std::string iso_time(int64_t ms);

}  // namespace tarvish::ledger
