// The table of pattern records: which pages of each Provider window may upload, and where.

#include "lib/pattern_records.h"

#include <map>
#include <mutex>

#include "core/pattern.h"

namespace tarvish::app {
namespace {

std::mutex g_mutex;
std::map<std::string, PatternRecord, std::less<>> g_records;

}  // namespace

void record_patterns(const std::string& label, PatternRecord record) {
    std::lock_guard lock(g_mutex);
    g_records.insert_or_assign(label, std::move(record));
}

void drop_patterns(std::string_view label) {
    std::lock_guard lock(g_mutex);
    if (auto it = g_records.find(label); it != g_records.end()) {
        g_records.erase(it);
    }
}

std::optional<PatternRecord> admit_upload(std::string_view label, std::string_view page_url) {
    std::lock_guard lock(g_mutex);
    auto it = g_records.find(label);
    if (it == g_records.end()) {
        return std::nullopt;
    }
    for (const auto& pattern : it->second.match_patterns) {
        if (pattern_matches(pattern, page_url)) {
            return it->second;
        }
    }
    return std::nullopt;
}

bool page_may_upload(std::string_view label, std::string_view page_url) {
    return admit_upload(label, page_url).has_value();
}

}  // namespace tarvish::app
