#pragma once

// What makes a publisher's bundle acceptable: its layout, every signature under the
// publisher's key, every hash its signed index names, and its expiry.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "publisher_key.h"
#include "ustar_reader.h"

namespace tarvish::server {

struct BundleProvider {
    std::string manifest_sha256;
    std::string script_sha256;
};

struct BundleIndex {
    uint64_t version = 0;
    std::optional<std::string> expires;  // YYYY-MM-DD, the last day it may be served.
    std::string public_key;
    std::map<std::string, BundleProvider> providers;
};

// Reads a signed index's JSON (format 1).
Result<BundleIndex> parse_bundle_index(std::string_view text);

// True when the index's expiry lies before `today` (YYYY-MM-DD).
bool bundle_expired(const BundleIndex& index, std::string_view today);

// Checks the archive's members as a whole bundle signed by `key` and valid on `today`;
// the answer is its index. Each refusal is one line naming the member concerned.
Result<BundleIndex> check_bundle(const std::vector<TarMember>& members, const PublisherKey& key,
                                 std::string_view today);

}  // namespace tarvish::server
