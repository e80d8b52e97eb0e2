#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tarvish::providers {

struct ProviderManifest {
    std::string id;
    std::string name;
    std::string url;
    std::vector<std::string> match_patterns;
};

// Checks an Ed25519 signature (strict standard base64 text) over `data` with the
// compiled-in asset verification key.
Result<void> verify_signature(std::span<const uint8_t> data, std::string_view signature);
// The same check against a given key (64 hexadecimal digits); used by tarvish-sign.
Result<void> verify_signature_with_key(std::span<const uint8_t> data, std::string_view signature,
                                       std::string_view public_key_hex);

// Reads a manifest in its JSON form (object or four-element array).
Result<ProviderManifest> parse_manifest(std::span<const uint8_t> json);

std::optional<ProviderManifest> get_builtin_manifest(std::string_view provider_id);
std::optional<std::string> get_builtin_script(std::string_view provider_id);

// `server_url` with every "upload." replaced by "scraper.".
std::string asset_base_url(std::string_view server_url);

// What a publisher's bundle writes into a manifest besides its four fields. Older
// applications skip these keys; this one checks them against the script it runs.
struct Publication {
    bool from_server = false;  // The manifest came signed from the server.
    std::optional<uint64_t> version;
    std::optional<std::string> expires;  // YYYY-MM-DD
    std::optional<std::string> script_sha256;
};

// Reads the bundle's keys of a manifest that parse_manifest accepted. A key of the
// wrong kind is refused: "Invalid manifest: `version` must be a whole number".
Result<Publication> read_publication(std::span<const uint8_t> json);

// The lowest version of signed assets this build accepts (TARVISH_ASSET_MIN_VERSION).
uint64_t minimum_asset_version();

// Checks a manifest's publication against the script chosen for it; `script_from_server`
// says whether that script is the server's signed copy. Refuses a script whose SHA-256
// differs from the manifest's and a version below `minimum`; the answer is the words
// for the window's bar naming the script that runs, and saying so when it has expired
// before `today` (YYYY-MM-DD).
Result<std::string> check_publication(const Publication& publication,
                                      const ProviderManifest& manifest, std::string_view script,
                                      bool script_from_server, uint64_t minimum,
                                      std::string_view today);

// False when the manifest names a script_sha256 that is not `script`'s SHA-256.
bool script_matches(const Publication& publication, std::string_view script);

// Today's date in UTC, YYYY-MM-DD.
std::string utc_date_today();

// Blocking: run on a worker thread. `publication`, when given, receives the manifest's
// bundle keys (from_server false and nothing else for the built-in manifest).
Result<ProviderManifest> fetch_manifest(std::string_view server_url, std::string_view provider_id,
                                        Publication* publication = nullptr);
// When the built-in script is taken because the server could not give its copy,
// `fallback_words` (when given) receives why, in words for the person: "Could not
// reach your server; using the built-in Wise script", or for a 404 "Your server has no
// Wise script; using the built-in one". It is left alone otherwise.
Result<std::string> fetch_download_script(std::string_view server_url, std::string_view provider_id,
                                          std::string* fallback_words = nullptr);

// What open_provider needs of the server: the manifest, the script, and the words for
// the window's bar that say which script runs and why.
struct ProviderAssets {
    ProviderManifest manifest;
    std::string script;
    std::string bar_words;  // Ends in ". " when not empty.
};

// Blocking. fetch_manifest and fetch_download_script with check_publication on the pair.
// The two are separate requests, so a bundle installed between them gives a pair that
// does not match: both are then fetched once more before the mismatch is refused.
Result<ProviderAssets> fetch_provider_assets(std::string_view server_url,
                                             std::string_view provider_id);

// Compiles `text` as the body of a function with the Download script's three
// parameters, in a private JavaScriptCore context; the error is the engine's text,
// such as "SyntaxError: Unexpected token ';'". Nothing is run.
Result<void> check_function_body(std::string_view text);

// The Bootstrap script filled in: the two constants as JSON string literals, the
// Download script as the body of its function. A script that does not compile on its
// own is replaced by a body that throws the compiler's message, so the run still ends
// with a report.
std::string fill_bootstrap_script(std::string_view server_url, std::string_view provider_id,
                                  std::string_view download_script);

}  // namespace tarvish::providers
