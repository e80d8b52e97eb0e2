#pragma once

#include <utility>

#include "core/result.h"

// Evaluates a Result: on failure the enclosing function returns its error unchanged,
// otherwise the expression yields the value (nothing for a Result<void>). It is a GNU
// statement expression, which GCC and Clang both accept.
#define TARVISH_TRY(...)                                                   \
    __extension__({                                                        \
        auto tarvish_try_result = (__VA_ARGS__);                           \
        if (!tarvish_try_result) {                                         \
            return ::tarvish::fail(std::move(tarvish_try_result).error()); \
        }                                                                  \
        std::move(tarvish_try_result).value();                             \
    })
