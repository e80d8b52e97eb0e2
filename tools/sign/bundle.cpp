// Building the publisher's bundle from a folder of provider assets.

#include "bundle.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "core/base64.h"
#include "core/digest.h"
#include "core/hex.h"
#include "core/openssl_ptr.h"
#include "core/try.h"
#include "core/utf8.h"
#include "ustar_writer.h"

namespace tarvish::sign {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// These two names are the whole content allowed in a provider's folder; make_bundle refuses a
// folder that lacks one of them or holds anything else.
constexpr std::string_view kManifest = "manifest.json";
constexpr std::string_view kScript = "download.js";
// The same bounds the server's reader holds a bundle to.
constexpr uint64_t kMaxMemberBytes = 1024 * 1024;
// Four members each and the index with its signature: 256 entries at most.
constexpr size_t kMaxProviders = 63;

// The server's rule for provider ids: 1 to 64 of A-Z a-z 0-9 _ -.
bool is_provider_id(std::string_view id) {
    // The ranges are compared by hand rather than with isalnum, so the locale has no say and bytes
    // above ASCII are refused. Dots and slashes are refused too, which keeps an id a single plain
    // path component in the archive's member names.
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

// Reads a file's bytes unchanged, or fails with the path in the message. symlink_status does not
// follow links, so a symbolic link is refused even when it points at a regular file.
Result<std::string> read_whole(const fs::path& path) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (error || !fs::is_regular_file(status)) {
        return fail(path.string() + " is not a regular file");
    }
    // The size is looked at before the contents are read, so an oversized file is not loaded
    // first. A file of exactly 1048576 bytes passes, one byte more fails.
    const auto size = fs::file_size(path, error);
    if (error || size > kMaxMemberBytes) {
        return fail(path.string() + " is larger than 1 MiB, the most a bundle member may hold");
    }
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The iterators read from the stream's buffer and do not touch its state flags, so a normal
    // read to the end leaves the stream good. A file that could not be opened has failbit without
    // eofbit and ends up here.
    if (!in.good() && !in.eof()) {
        return fail("cannot read " + path.string());
    }
    return data;
}

Result<std::string> public_key_hex(EVP_PKEY* key) {
    unsigned char raw[32];
    size_t size = sizeof raw;
    // `size` goes in as the buffer's capacity and comes back as the key's length; the second test
    // refuses a key whose raw form is not 32 bytes, as an Ed25519 key's is.
    if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1 || size != sizeof raw) {
        ERR_clear_error();
        return fail("cannot read the key's public half");
    }
    return hex_lower(raw);
}

// The manifest with the bundle's keys written in, in the order the publisher wrote the
// rest; an older application skips keys it does not know.
Result<std::string> stamped_manifest(const std::string& id, std::string_view text,
                                     const BundleInput& input, const std::string& script_hash) {
    // The false turns parse exceptions off: bad text comes back as a discarded value, which the
    // next test turns into a message.
    Json manifest = Json::parse(text, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) {
        return fail("providers/" + id + "/manifest.json is not a JSON object");
    }
    // The folder's name is the id used in the index and the member names, so a manifest that says
    // otherwise is refused. An id that is not a string compares unequal and fails here too.
    if (!manifest.contains("id") || manifest["id"] != id) {
        return fail("providers/" + id + "/manifest.json does not have the id \"" + id + "\"");
    }
    // Assigning to a key that exists keeps its place, and a new key goes to the end. A manifest
    // with only id and name comes out as id, name, version, then expires if given, then
    // script_sha256.
    manifest["version"] = input.version;
    if (input.expires) {
        manifest["expires"] = *input.expires;
    } else {
        // Without a date in the input, one left in the folder's manifest must go, or the manifest
        // would carry a limit that the index says is not there.
        manifest.erase("expires");
    }
    // Ties the script to this manifest: the manifest's signature covers the hash, so a script from
    // another bundle does not match it even though its own signature is good.
    manifest["script_sha256"] = script_hash;
    // The text is laid out afresh, so its bytes differ from the file's. This returned string is
    // what must be hashed, signed and stored.
    return manifest.dump(2) + "\n";
}

}  // namespace

bool is_calendar_date(std::string_view text) {
    // Fixes the length first, so that the indexes below are in range.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return false;
    }
    static constexpr size_t kDigits[] = {0, 1, 2, 3, 5, 6, 8, 9};
    // With digits confirmed at these eight places, std::stoi gets neither a sign nor a space and
    // cannot throw.
    for (const size_t i : kDigits) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    const int year = std::stoi(std::string(text.substr(0, 4)));
    const int month = std::stoi(std::string(text.substr(5, 2)));
    const int day = std::stoi(std::string(text.substr(8, 2)));
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested before it indexes kDays. February stands there with 29 days, which
    // leaves only the leap day to settle below.
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) {
        return false;
    }
    // 2028-02-29 passes and 2027-02-29 fails; 2100-02-29 fails as a century that 400 does not
    // divide, while 2000-02-29 passes.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return !(month == 2 && day == 29 && !leap);
}

Result<std::string> sign_base64(EVP_PKEY* key, std::string_view data) {
    openssl::DigestContext context(EVP_MD_CTX_new());
    uint8_t signature[64];
    size_t signature_size = sizeof signature;
    static const uint8_t kEmpty = 0;
    // An empty view may hold a null pointer; the static byte gives OpenSSL a real address while
    // the length stays 0.
    const auto* message = data.empty() ? &kEmpty : reinterpret_cast<const uint8_t*>(data.data());
    // The digest argument is null because Ed25519 does its own hashing, and for the same reason
    // the data goes in with one EVP_DigestSign call instead of piecewise updates.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(context.get(), signature, &signature_size, message, data.size()) != 1) {
        ERR_clear_error();
        return fail("cannot sign");
    }
    return base64_encode(signature, signature_size);
}

// Works in three passes: list and check the provider folders, stamp, hash and sign each provider's
// files into memory, then write the index followed by those files. The first problem ends it with
// a message, so a caller gets a complete archive or none.
Result<std::string> make_bundle(const BundleInput& input) {
    const fs::path providers = fs::path(input.folder) / "providers";
    std::error_code error;
    if (!fs::is_directory(providers, error)) {
        return fail(input.folder + " has no providers folder");
    }
    // Sorted, so that the same folder always makes the same archive.
    std::map<std::string, fs::path> folders;
    for (const auto& entry : fs::directory_iterator(providers, error)) {
        const std::string id = entry.path().filename().string();
        // is_directory follows links, hence the separate test for a symlink. A stray file beside
        // the provider folders stops the bundle instead of being skipped.
        if (!entry.is_directory() || entry.is_symlink()) {
            return fail("providers/" + id + " is not a provider folder");
        }
        if (!is_provider_id(id)) {
            return fail("the provider id \"" + id +
                        "\" is not 1 to 64 characters of A-Z, a-z, 0-9, _ and -");
        }
        folders.emplace(id, entry.path());
    }
    if (error) {
        return fail("cannot list " + providers.string() + ": " + error.message());
    }
    if (folders.empty()) {
        return fail(providers.string() + " holds no provider");
    }
    // 63 providers give 63 * 4 + 2 = 254 archive entries; 64 would give 258.
    if (folders.size() > kMaxProviders) {
        return fail("more than " + std::to_string(kMaxProviders) + " providers in one bundle");
    }

    struct Member {
        std::string name;
        std::string data;
    };
    // The files wait here because the index goes first in the archive but can only be written once
    // every file's hash is known.
    std::vector<Member> members;
    Json index_providers = Json::object();
    // The map runs in byte order of the ids, so "Zeta" comes before "alpha".
    for (const auto& [id, folder] : folders) {
        const bool has_manifest = fs::exists(folder / kManifest, error);
        const bool has_script = fs::exists(folder / kScript, error);
        if (!has_manifest || !has_script) {
            return fail("providers/" + id + " has " +
                        std::string(has_manifest ? kManifest : kScript) + " but no " +
                        std::string(has_manifest ? kScript : kManifest) +
                        "; a provider needs both");
        }
        // Anything besides the two files is refused, an editor's backup copy for example, so that
        // nothing in the folder is silently left out.
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            const std::string name = entry.path().filename().string();
            if (name != kManifest && name != kScript) {
                return fail("providers/" + id + "/" + name + " is not part of a bundle");
            }
        }
        const std::string script = TARVISH_TRY(read_whole(folder / kScript));
        if (!is_valid_utf8(script)) {
            return fail("providers/" + id + "/download.js is not UTF-8 text");
        }
        // Computed once and written both into the manifest and into the index, so the two agree.
        const std::string script_hash = sha256_hex(script);
        const std::string raw_manifest = TARVISH_TRY(read_whole(folder / kManifest));
        const std::string manifest =
            TARVISH_TRY(stamped_manifest(id, raw_manifest, input, script_hash));
        // Checked again after stamping: the added keys and the new indentation can push a manifest
        // that was within the limit on disk above it.
        if (manifest.size() > kMaxMemberBytes) {
            return fail("providers/" + id + "/manifest.json is larger than 1 MiB");
        }
        // This is the hash of the stamped manifest, the bytes in the archive, and not of the file
        // in the folder.
        index_providers[id] = {{"manifest_sha256", sha256_hex(manifest)},
                               {"script_sha256", script_hash}};
        const std::string base = "providers/" + id + "/";
        members.push_back({base + "manifest.json", manifest});
        members.push_back(
            {base + "manifest.json.sig", TARVISH_TRY(sign_base64(input.key, manifest))});
        members.push_back({base + "download.js", script});
        members.push_back({base + "download.js.sig", TARVISH_TRY(sign_base64(input.key, script))});
    }

    // A missing expiry is written as null here, whereas the manifest drops the key. The public key
    // is derived from the signing key itself, so it belongs to the signatures made with it.
    Json index = {{"format", 1},
                  {"version", input.version},
                  {"expires", input.expires ? Json(*input.expires) : Json(nullptr)},
                  {"public_key", TARVISH_TRY(public_key_hex(input.key))},
                  {"providers", index_providers}};
    // The closing newline is part of the signed bytes, so the signature and the archive must both
    // take this string as it is.
    const std::string index_text = index.dump(2) + "\n";

    std::string archive;
    TARVISH_TRY(append_ustar_file(archive, "index.json", index_text));
    const std::string index_signature = TARVISH_TRY(sign_base64(input.key, index_text));
    TARVISH_TRY(append_ustar_file(archive, "index.json.sig", index_signature));
    for (const auto& member : members) {
        TARVISH_TRY(append_ustar_file(archive, member.name, member.data));
    }
    // Has to follow the last append, since a ustar archive's end mark comes after its entries.
    finish_ustar(archive);
    return archive;
}

}  // namespace tarvish::sign
