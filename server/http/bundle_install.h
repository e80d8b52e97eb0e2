#pragma once

// The installed bundle under {assets}/bundle: one folder per installed version and a
// symbolic link "current" naming the one served. A new bundle is unpacked into a fresh
// folder and switched to by renaming a new link over "current", so a crash at any step
// leaves the old bundle served whole. The version counter is the served index itself,
// so it switches in the same rename.

#include <optional>
#include <string>
#include <string_view>

#include "bundle_check.h"
#include "core/result.h"
#include "publisher_key.h"

namespace tarvish::server {

// The folder under the assets folder that holds installed bundles.
std::string bundle_root(const std::string& assets_dir);

// The installed bundle's index, read back from "current"; nullopt when none is installed.
Result<std::optional<BundleIndex>> installed_bundle(const std::string& assets_dir);

// Checks `archive` fully (reader, signatures, hashes, expiry, a version above the one
// installed) and installs it; the answer is its index. Installs from the command line
// and from the feed exclude each other with a lock on the bundle folder.
Result<BundleIndex> install_bundle(const std::string& assets_dir, std::string_view archive,
                                   const PublisherKey& key);

// Reads a whole file of at most `limit` bytes.
Result<std::string> read_small_file(const std::string& path, size_t limit);

}  // namespace tarvish::server
