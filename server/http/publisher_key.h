#pragma once

// The publisher's public key as the server holds it: signatures checked, never made.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tarvish::server {

struct PublisherKey {
    std::array<uint8_t, 32> raw{};
    std::string hex;  // Lower case, as a bundle's index names it.
};

// 64 hexadecimal digits of an Ed25519 public key.
Result<PublisherKey> parse_publisher_key(std::string_view hex);

// True when `signature_base64` (a detached .sig: strict standard base64 of 64 bytes) is
// the key's Ed25519 signature over exactly `data`.
bool signature_verifies(const PublisherKey& key, std::string_view data,
                        std::string_view signature_base64);

// Today's date in UTC as YYYY-MM-DD.
std::string utc_today();

// True for a calendar date written YYYY-MM-DD.
bool is_calendar_date(std::string_view text);

}  // namespace tarvish::server
