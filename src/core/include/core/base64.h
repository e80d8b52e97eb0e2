#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tarvish {

// Strict standard base64 (RFC 4648 section 4, padding required). Errors:
// "Invalid symbol {byte}, offset {offset}.", "Invalid input length: {length}",
// "Invalid last symbol {byte}, offset {offset}.", "Invalid padding".
Result<std::vector<uint8_t>> base64_decode(std::string_view text);

std::string base64_encode(const uint8_t* data, size_t size);

}  // namespace tarvish
