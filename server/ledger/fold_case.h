#pragma once

// Unicode case folding of the text that search compares.

#include <string>
#include <string_view>

namespace tarvish::ledger {

// Unicode case folding for text search.
std::string fold_case(std::string_view text);

}  // namespace tarvish::ledger
