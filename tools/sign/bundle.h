#pragma once

// The publisher's bundle: every provider's manifest and Download script from a folder,
// each with its detached signature, and a signed index of them, in one ustar archive.

#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"

namespace tarvish::sign {

struct BundleInput {
    EVP_PKEY* key = nullptr;
    uint64_t version = 0;
    // YYYY-MM-DD, the last day the bundle may be installed and served; none when absent.
    std::optional<std::string> expires;
    // Holds providers/{id}/manifest.json and providers/{id}/download.js.
    std::string folder;
};

// The archive's bytes, or why the folder cannot make a bundle.
Result<std::string> make_bundle(const BundleInput& input);

// Standard base64 of the Ed25519 signature over exactly `data`.
Result<std::string> sign_base64(EVP_PKEY* key, std::string_view data);

// True for a calendar date written YYYY-MM-DD.
bool is_calendar_date(std::string_view text);

}  // namespace tarvish::sign
