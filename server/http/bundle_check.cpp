// The checks a bundle passes before it is installed, and again in part when served.

#include "bundle_check.h"

#include <nlohmann/json.hpp>

#include "asset_signer.h"
#include "core/digest.h"
#include "core/try.h"

namespace tarvish::server {
namespace {

using Json = nlohmann::json;

// Decides whether an unpacked archive is an acceptable publisher's bundle and returns its parsed
// index. Trust runs downwards: the publisher key vouches for index.json, whose hashes then pin
// each provider's manifest and script, and the manifest must in turn agree with the index on
// script hash and version. Names are checked against a fixed layout first, so later steps can rely
// on their shape. The first check that fails ends the work with its message.
bool is_sha256_hex(const Json& value) {
    if (!value.is_string()) {
        return false;
    }
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The provider id of a name in the bundle's layout, or nullopt for a name outside it.
std::optional<std::string> layout_provider(const std::string& name, bool* is_index) {
    *is_index = name == "index.json" || name == "index.json.sig";
    // An index file gives an empty id, not nullopt, so callers must look at is_index before using
    // the id.
    if (*is_index) {
        return std::string();
    }
    constexpr std::string_view kPrefix = "providers/";
    if (!name.starts_with(kPrefix)) {
        return std::nullopt;
    }
    // For "providers/ab/download.js" the prefix is 10 long and the slash is at 12, so the id is
    // "ab" and the file name starts at 13. A deeper path leaves a slash in the file name, which
    // then matches none of the four allowed names.
    const size_t slash = name.find('/', kPrefix.size());
    if (slash == std::string::npos) {
        return std::nullopt;
    }
    const std::string id = name.substr(kPrefix.size(), slash - kPrefix.size());
    const std::string file = name.substr(slash + 1);
    if (!is_valid_provider_id(id) || (file != "manifest.json" && file != "manifest.json.sig" &&
                                      file != "download.js" && file != "download.js.sig")) {
        return std::nullopt;
    }
    return id;
}

}  // namespace

Result<BundleIndex> parse_bundle_index(std::string_view text) {
    // With exceptions turned off, bad JSON yields a discarded value, which the next test catches.
    const Json json = Json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return fail("index.json is not a JSON object");
    }
    // Each key is tested with contains first, because reading a missing key of a const JSON object
    // is undefined behaviour.
    if (!json.contains("format") || json["format"] != 1) {
        return fail("index.json is not of format 1");
    }
    BundleIndex index;
    // The unsigned test rules out negative numbers, fractions and strings; zero is refused
    // separately.
    if (!json.contains("version") || !json["version"].is_number_unsigned() ||
        json["version"].get<uint64_t>() == 0) {
        return fail("index.json has no version from 1 up");
    }
    index.version = json["version"].get<uint64_t>();
    // A null expiry is treated like an absent one: the bundle doesn't expire.
    if (json.contains("expires") && !json["expires"].is_null()) {
        if (!json["expires"].is_string() ||
            !is_calendar_date(json["expires"].get_ref<const std::string&>())) {
            return fail("index.json's expiry is not a date written YYYY-MM-DD");
        }
        index.expires = json["expires"].get<std::string>();
    }
    if (!json.contains("public_key") || !json["public_key"].is_string()) {
        return fail("index.json names no public key");
    }
    index.public_key = json["public_key"].get<std::string>();
    if (!json.contains("providers") || !json["providers"].is_object()) {
        return fail("index.json lists no providers");
    }
    for (const auto& [id, entry] : json["providers"].items()) {
        // The ids are checked here because check_bundle builds member names from them.
        if (!is_valid_provider_id(id) || !entry.is_object() || !entry.contains("manifest_sha256") ||
            !entry.contains("script_sha256") || !is_sha256_hex(entry["manifest_sha256"]) ||
            !is_sha256_hex(entry["script_sha256"])) {
            return fail("index.json's entry for provider \"" + id + "\" is malformed");
        }
        index.providers[id] = {entry["manifest_sha256"].get<std::string>(),
                               entry["script_sha256"].get<std::string>()};
    }
    return index;
}

bool bundle_expired(const BundleIndex& index, std::string_view today) {
    // Dates written YYYY-MM-DD sort as text in calendar order. The comparison is strict, so a
    // bundle is still valid on its expiry day.
    return index.expires && *index.expires < today;
}

Result<BundleIndex> check_bundle(const std::vector<TarMember>& members, const PublisherKey& key,
                                 std::string_view today) {
    // The map points into the members' data rather than copying it, so the members must stay
    // unchanged during the check.
    std::map<std::string, const std::string*> files;
    for (const auto& member : members) {
        bool is_index = false;
        if (!layout_provider(member.name, &is_index)) {
            return fail(member.name + " is not part of a bundle's layout");
        }
        files[member.name] = &member.data;
    }
    const auto file = [&](const std::string& name) -> const std::string* {
        const auto found = files.find(name);
        return found == files.end() ? nullptr : found->second;
    };
    const std::string* index_text = file("index.json");
    const std::string* index_signature = file("index.json.sig");
    if (index_text == nullptr || index_signature == nullptr) {
        return fail("the bundle has no index.json with its signature");
    }
    // The signature is verified over the raw text before parsing, so nothing in an unsigned index
    // is acted on.
    if (!signature_verifies(key, *index_text, *index_signature)) {
        return fail("index.json's signature does not verify under the publisher key");
    }
    BundleIndex index = TARVISH_TRY(parse_bundle_index(*index_text));
    // The index must also name the key that verified it, written exactly as in key.hex.
    if (index.public_key != key.hex) {
        return fail("index.json names the key " + index.public_key +
                    ", not the publisher key given");
    }
    // This pass finds files the index doesn't list; the next one finds listed files that are
    // absent. Together they make the two sets match. The id can be dereferenced because names
    // outside the layout were refused above.
    for (const auto& [name, data] : files) {
        bool is_index = false;
        const auto id = layout_provider(name, &is_index);
        if (!is_index && !index.providers.contains(*id)) {
            return fail(name + " belongs to no provider that index.json lists");
        }
    }
    for (const auto& [id, hashes] : index.providers) {
        const std::string base = "providers/" + id + "/";
        for (const auto& [name, hash] : {std::pair{base + "manifest.json", hashes.manifest_sha256},
                                         std::pair{base + "download.js", hashes.script_sha256}}) {
            const std::string* data = file(name);
            const std::string* signature = file(name + ".sig");
            if (data == nullptr || signature == nullptr) {
                return fail(name + " or its signature is missing from the bundle");
            }
            if (!signature_verifies(key, *data, *signature)) {
                return fail(name + "'s signature does not verify under the publisher key");
            }
            // A valid signature alone would let in a file signed for another bundle; the hash ties
            // it to this index.
            if (sha256_hex(*data) != hash) {
                return fail(name + " does not have the SHA-256 that index.json gives it");
            }
        }
        // The lookup can't be null here, since the loop above returned if the manifest was
        // missing.
        const Json manifest = Json::parse(*file(base + "manifest.json"), nullptr, false);
        const Json* named = manifest.is_object() && manifest.contains("script_sha256")
                                ? &manifest["script_sha256"]
                                : nullptr;
        // A manifest that isn't a JSON object leaves the pointer null and is refused here, before
        // its version is looked up.
        if (named == nullptr || !named->is_string() || *named != hashes.script_sha256) {
            return fail(base + "manifest.json's script_sha256 is not the SHA-256 of " + base +
                        "download.js");
        }
        if (!manifest.contains("version") || manifest["version"] != index.version) {
            return fail(base + "manifest.json's version is not the bundle's version " +
                        std::to_string(index.version));
        }
    }
    // Comes last, so a bundle that is both damaged and expired is reported as damaged.
    if (bundle_expired(index, today)) {
        return fail("the bundle expired on " + *index.expires);
    }
    return index;
}

}  // namespace tarvish::server
