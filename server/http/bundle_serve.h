#pragma once

// Serving a provider asset from the installed bundle: the stored bytes and their stored
// signature, unchanged, after the server's own checks.

#include <string>

#include "publisher_key.h"

namespace tarvish::server {

struct BundleAsset {
    enum class Kind {
        NotInBundle,  // No bundle installed, or it has no such provider.
        Refused,      // The installed pair fails a check; `reason` says which.
        Served,
    };
    Kind kind = Kind::NotInBundle;
    std::string body;
    std::string signature;
    std::string reason;
};

// `file` is "manifest.json" or "download.js". Every answer checks the index's signature,
// its key and expiry, and the file's signature and hash, so that a tree changed on disk
// or gone stale is answered 404 and the application falls back to its built-in script.
BundleAsset bundle_asset(const std::string& assets_dir, const PublisherKey& key,
                         const std::string& id, const std::string& file);

}  // namespace tarvish::server
