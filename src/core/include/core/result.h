#pragma once

#include <expected>
#include <string>
#include <utility>

namespace tarvish {

// Failures travel as values holding their one-line error text.
template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

}  // namespace tarvish
