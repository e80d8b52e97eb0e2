// Reading and re-checking one asset of the installed bundle for an answer.

#include "bundle_serve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "bundle_check.h"
#include "bundle_install.h"
#include "core/digest.h"

namespace tarvish::server {

// Answers a request for one provider file by reading the installed tree afresh and checking it
// from the top down: index signature, index key, provider entry, expiry, then both files of the
// pair. The result starts as NotInBundle and changes to Refused at the first failed check, or to
// Served only after the last one. Body and signature are filled in at that final step, so a
// refusal carries a reason and no content.
BundleAsset bundle_asset(const std::string& assets_dir, const PublisherKey& key,
                         const std::string& id, const std::string& file) {
    BundleAsset asset;
    const std::string current = bundle_root(assets_dir) + "/current";
    struct stat info {};
    // Only a missing link means that no bundle is installed. Other lstat errors go on and end as a
    // refusal if the index cannot be read.
    if (::lstat(current.c_str(), &info) != 0 && errno == ENOENT) {
        return asset;
    }
    // One resolution of the link for the whole answer, so that its files come from one tree.
    char resolved[4096];
    // The link holds a bare folder name, so the root is put in front. If it cannot be read as a
    // link, the path through "current" is used instead.
    const ssize_t length = ::readlink(current.c_str(), resolved, sizeof resolved - 1);
    const std::string tree = length > 0 ? bundle_root(assets_dir) + "/" +
                                              std::string(resolved, static_cast<size_t>(length))
                                        : current;
    const auto refuse = [&asset](std::string reason) {
        asset.kind = BundleAsset::Kind::Refused;
        asset.reason = std::move(reason);
        return asset;
    };
    const auto index_text = read_small_file(tree + "/index.json", kMaxBundleMemberBytes);
    const auto index_signature = read_small_file(tree + "/index.json.sig", 1024);
    if (!index_text || !index_signature) {
        return refuse("the installed bundle's index is unreadable");
    }
    // Verified over the raw text before parsing, so that only signed bytes reach the parser.
    if (!signature_verifies(key, *index_text, *index_signature)) {
        return refuse("the installed index.json's signature does not verify");
    }
    const auto index = parse_bundle_index(*index_text);
    if (!index) {
        return refuse(index.error());
    }
    if (index->public_key != key.hex) {
        return refuse("the installed bundle is signed for another key");
    }
    // Looked up after the signature but before expiry: a provider the bundle does not list gets
    // NotInBundle even when the bundle has expired.
    const auto entry = index->providers.find(id);
    if (entry == index->providers.end()) {
        return asset;
    }
    if (bundle_expired(*index, utc_today())) {
        return refuse("the installed bundle expired on " + *index->expires);
    }
    // Both halves of the pair are checked for either answer, so that a damaged script
    // takes its manifest with it and the application falls back whole.
    std::string served_body;
    std::string served_signature;
    for (const std::string name : {"manifest.json", "download.js"}) {
        const std::string path = tree + "/providers/" + id + "/" + name;
        auto body = read_small_file(path, kMaxBundleMemberBytes);
        auto signature = read_small_file(path + ".sig", 1024);
        if (!body || !signature) {
            return refuse("providers/" + id + "/" + name + " or its signature is unreadable");
        }
        const std::string& expected =
            name == "manifest.json" ? entry->second.manifest_sha256 : entry->second.script_sha256;
        // The hash ties the file to this very index. A file from an older bundle with a valid
        // signature by the same key would pass the signature check alone.
        if (sha256_hex(*body) != expected || !signature_verifies(key, *body, *signature)) {
            return refuse("providers/" + id + "/" + name + " fails its hash or signature");
        }
        // Hands on the very bytes just checked; reading the file again could return different
        // ones.
        if (name == file) {
            served_body = std::move(*body);
            served_signature = std::move(*signature);
        }
    }
    asset.kind = BundleAsset::Kind::Served;
    asset.body = std::move(served_body);
    asset.signature = std::move(served_signature);
    return asset;
}

}  // namespace tarvish::server
