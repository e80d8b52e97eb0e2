// Statements over many items, a few hundred items per round trip.

#include "batches.h"

#include <algorithm>
#include <string>

#include "core/try.h"

namespace tarvish::ledger {
namespace {

// The smallest size that holds what is left, or the largest.
size_t repeat_size(size_t left, size_t largest) {
    // For 5 items left the answer is 8, for 70 it is 256. A `largest` between two sizes caps the
    // result: 90 left with `largest` 100 picks 256, then returns 100.
    for (const size_t size : kBatchSizes) {
        if (size >= left || size >= largest) {
            return std::min(size, largest);
        }
    }
    // Reached only when both values exceed the last size, so the rest takes further rounds.
    return std::min(kBatchSizes.back(), largest);
}

// The largest size that what is left fills.
size_t split_size(size_t left, size_t largest) {
    size_t best = 1;
    for (const size_t size : kBatchSizes) {
        // The sizes ascend, so the last fit wins: 75 items go as 64, 8, 1, 1 and 1.
        if (size <= left && size <= largest) {
            best = size;
        }
    }
    return best;
}

}  // namespace

Result<void> batched(Connection& connection, size_t count, size_t largest, std::string_view head,
                     std::string_view group, std::string_view tail,
                     const std::function<void(size_t, std::vector<Param>&)>& bind,
                     const std::function<Result<void>(const std::vector<Row>&)>& each, Fill fill) {
    std::vector<Param> params;
    std::string sql;
    for (size_t start = 0; start < count;) {
        const size_t size = fill == Fill::repeat ? repeat_size(count - start, largest)
                                                 : split_size(count - start, largest);
        sql.assign(head);
        for (size_t i = 0; i < size; ++i) {
            if (i > 0) {
                sql += ", ";
            }
            sql += group;
        }
        sql += tail;
        params.clear();
        for (size_t i = 0; i < size; ++i) {
            // Five items in a statement of 8 bind 0 to 4, then 4 three more times. Under `split`
            // the size never exceeds what is left, so nothing repeats.
            bind(std::min(start + i, count - 1), params);
        }
        // An error ends the run here; statements already sent are not undone by this function.
        auto rows = TARVISH_TRY(connection.query(sql, params));
        if (each) {
            TARVISH_TRY(each(rows));
        }
        start += size;
    }
    return {};
}

}  // namespace tarvish::ledger
