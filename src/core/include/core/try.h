#pragma once

#include <expected>
#include <utility>

#include "core/result.h"

// Evaluates a std::expected of any error type: on failure the enclosing function returns
// that error unchanged (its own expected must hold the same error type, or one the error
// converts to), otherwise the expression yields the value (nothing for an expected<void>).
// It is a GNU statement expression, which GCC and Clang both accept.
#define TARVISH_TRY(...)                                                   \
    __extension__({                                                        \
        auto tarvish_try_result = (__VA_ARGS__);                           \
        if (!tarvish_try_result) {                                         \
            return std::unexpected(std::move(tarvish_try_result).error()); \
        }                                                                  \
        std::move(tarvish_try_result).value();                             \
    })
