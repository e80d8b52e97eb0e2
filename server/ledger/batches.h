#pragma once

// Statements over many items, a few hundred items per round trip.

#include <array>
#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "db.h"

namespace tarvish::ledger {

// Statement sizes in items; each statement is prepared once per size.
inline constexpr std::array<size_t, 4> kBatchSizes = {1, 8, 64, 256};

// How a batch shorter than its statement is filled.
enum class Fill {
    // Its last item repeats, which suits statements that a repeated item leaves alone.
    repeat,
    // It is split into statements of the smaller sizes instead.
    split,
};

// Runs `head` + one `group` per item (joined by ", ") + `tail` over items [0, count), at
// most `largest` per statement. `bind` appends an item's values; `each`, if given, sees
// the rows each statement returns.
Result<void> batched(Connection& connection, size_t count, size_t largest, std::string_view head,
                     std::string_view group, std::string_view tail,
                     const std::function<void(size_t, std::vector<Param>&)>& bind,
                     const std::function<Result<void>(const std::vector<Row>&)>& each,
                     Fill fill = Fill::repeat);

}  // namespace tarvish::ledger
