#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/result.h"

namespace tarvish::providers {

using PublicKey = std::array<uint8_t, 32>;

// Decodes an Ed25519 public key from 64 hexadecimal digits and checks that it is the
// canonical encoding of a curve point. Errors: "invalid public key hex",
// "public key must be 32 bytes", "invalid Ed25519 public key".
Result<PublicKey> decode_public_key(std::string_view hex);

}  // namespace tarvish::providers
