#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvish::app {

// What a Provider window was opened with: the pages that may call upload_file, and
// the Upload server those calls must name.
struct PatternRecord {
    std::vector<std::string> match_patterns;
    std::string server_url;
};

// The one table shared between command tasks and dispatch; each operation holds its
// lock for a single lookup or replacement.
void record_patterns(const std::string& label, PatternRecord record);
void drop_patterns(std::string_view label);

// True when `label` has a record and `page_url` matches one of its patterns.
bool page_may_upload(std::string_view label, std::string_view page_url);

// The record of `label` when `page_url` matches one of its patterns, read under the same
// lock as the test, so that the caller keeps what admitted the call even if the window
// closes and its record goes before the call is done.
std::optional<PatternRecord> admit_upload(std::string_view label, std::string_view page_url);

}  // namespace tarvish::app
