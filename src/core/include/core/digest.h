#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tarvish {

using Sha256 = std::array<unsigned char, 32>;

Sha256 sha256(std::string_view data);

// The SHA-256 of the data in lower-case hexadecimal, as manifests, bundle indexes and
// the ledger write it.
std::string sha256_hex(std::string_view data);

}  // namespace tarvish
