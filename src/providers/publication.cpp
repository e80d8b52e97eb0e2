// The publisher's keys in a manifest, and what they decide about the script that runs.

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "core/digest.h"
#include "core/try.h"
#include "providers/providers.h"

namespace tarvish::providers {
namespace {

using Json = nlohmann::json;

// Checks the shape alone, not the calendar. The fixed width is what lets check_publication()
// compare dates as text.
bool is_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        if (i != 4 && i != 7 && (text[i] < '0' || text[i] > '9')) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Also true when the manifest names no hash, since there is then nothing to disagree with.
bool script_matches(const Publication& publication, std::string_view script) {
    return !publication.script_sha256 || *publication.script_sha256 == sha256_hex(script);
}

uint64_t minimum_asset_version() {
    return TARVISH_ASSET_MIN_VERSION;
}

std::string utc_date_today() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

// An absent key leaves its member unset, while one of the wrong form is an error. Text that does
// not parse yields a default Publication instead of an error; parse_manifest() is the function
// that reports bad JSON.
Result<Publication> read_publication(std::span<const uint8_t> json) {
    Publication publication;
    const Json value = Json::parse(json.begin(), json.end(), nullptr, false);
    // The array form has no room for these keys.
    if (value.is_discarded() || !value.is_object()) {
        return publication;
    }
    if (value.contains("version")) {
        // Refuses -1, 1.0 and "3" alike; only a non-negative integer that fits 64 bits counts as
        // unsigned.
        if (!value["version"].is_number_unsigned()) {
            return fail("Invalid manifest: `version` must be a whole number");
        }
        publication.version = value["version"].get<uint64_t>();
    }
    if (value.contains("expires")) {
        if (!value["expires"].is_string() ||
            !is_date(value["expires"].get_ref<const std::string&>())) {
            return fail("Invalid manifest: `expires` must be a date written YYYY-MM-DD");
        }
        publication.expires = value["expires"].get<std::string>();
    }
    if (value.contains("script_sha256")) {
        const auto& hash = value["script_sha256"];
        // The type is tested first because get_ref throws on a value that is not a string.
        if (!hash.is_string() || hash.get_ref<const std::string&>().size() != 64 ||
            hash.get_ref<const std::string&>().find_first_not_of("0123456789abcdef") !=
                std::string::npos) {
            return fail(
                "Invalid manifest: `script_sha256` must be 64 lower-case hexadecimal digits");
        }
        publication.script_sha256 = hash.get<std::string>();
    }
    return publication;
}

// An error refuses the script; a value lets it run and carries the words to show, which are empty
// for a script that is not from the server.
Result<std::string> check_publication(const Publication& publication,
                                      const ProviderManifest& manifest, std::string_view script,
                                      bool script_from_server, uint64_t minimum,
                                      std::string_view today) {
    if (!script_from_server) {
        return std::string();
    }
    const std::string subject = "The " + manifest.name + " script on your server";
    // A manifest that is not from the server cannot vouch for the server's script, so its version
    // is dropped; with a nonzero minimum the script is then refused as having no version.
    const auto version = publication.from_server ? publication.version : std::nullopt;
    if (publication.from_server && publication.script_sha256) {
        const std::string served = sha256_hex(script);
        if (served != *publication.script_sha256) {
            const std::string named =
                version ? "version " + std::to_string(*version) : "its manifest";
            return fail(subject + " is not the one its manifest names: " + named +
                        " expects script " + publication.script_sha256->substr(0, 12) +
                        ", the server sent script " + served.substr(0, 12) +
                        " of another version; refusing to run it");
        }
    }
    // A minimum of 0 turns this check off. With a minimum of 5, version 4 and a missing version
    // are refused and version 5 passes.
    if (minimum > 0 && (!version || *version < minimum)) {
        return fail(
            subject +
            (version ? " is version " + std::to_string(*version) + "," : " has no version,") +
            " older than this application accepts (version " + std::to_string(minimum) +
            " or later); refusing to run it");
    }
    std::string words = "Running your server's signed " + manifest.name + " script" +
                        (version ? ", version " + std::to_string(*version) : std::string());
    // Dates written YYYY-MM-DD sort as text in calendar order. The expiry day itself still counts
    // as current, and an expired script is reported, not refused.
    if (publication.from_server && publication.expires && *publication.expires < today) {
        words += ", which is out of date: it expired on " + *publication.expires +
                 ", and updates may have stopped on your server";
    }
    return words + ".";
}

Result<ProviderAssets> fetch_provider_assets(std::string_view server_url,
                                             std::string_view provider_id) {
    Result<std::string> words = fail("");
    ProviderAssets assets;
    // Manifest and script come from two separate calls, so a server that changes version in
    // between can give a mismatched pair; the second attempt fetches both again. A failed fetch
    // returns at once, without another attempt.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Publication publication;
        assets.manifest = TARVISH_TRY(fetch_manifest(server_url, provider_id, &publication));
        std::string fallback_words;
        assets.script =
            TARVISH_TRY(fetch_download_script(server_url, provider_id, &fallback_words));
        const bool from_server = fallback_words.empty();
        words = check_publication(publication, assets.manifest, assets.script, from_server,
                                  minimum_asset_version(), utc_date_today());
        if (words) {
            // One of the two parts is empty here: fallback words mean that the script is not from
            // the server, and for that check_publication() returns no words.
            assets.bar_words = (fallback_words.empty() ? "" : fallback_words + ". ") +
                               (words->empty() ? "" : *words + " ");
            return assets;
        }
        // Only a hash mismatch between a server manifest and a server script leads to another
        // fetch; a refusal over the version alone ends the loop.
        if (!publication.from_server || !from_server ||
            script_matches(publication, assets.script)) {
            break;
        }
    }
    return fail(words.error());
}

}  // namespace tarvish::providers
