#pragma once

// What each capture must come to: the CSV in every mode, or a named error in every mode.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/result.h"
#include "verdict.h"

namespace tarvish::replay {

inline constexpr std::string_view kExpectCsv = "csv";

// Capture file names (without their folder) and what each must come to, from a JSON
// object such as {"renamed.html": "download_not_found", "shadow.html": "csv"}.
using Expectations = std::map<std::string, std::string, std::less<>>;

Result<Expectations> read_expectations(const std::string& file);

// What the capture read from `capture_file` must come to: its entry in `named`, else
// `fallback`.
std::string expectation_for(const Expectations& named, const std::string& capture_file,
                            const std::string& fallback);

bool meets(const Verdict& verdict, std::string_view expect);

// "the CSV in every mode", or "the error NAME in every mode".
std::string expectation_words(std::string_view expect);

}  // namespace tarvish::replay
