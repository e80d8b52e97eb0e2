// Fetching a Provider's manifest and Download script from the asset server, signatures checked.

#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/status_phrase.h"
#include "core/try.h"
#include "core/utf8.h"
#include "net/http.h"
#include "providers/providers.h"

namespace tarvish::providers {
namespace {

// One write per line, so that lines of concurrent calls interleave only whole.
void log_line(const std::string& provider_id, std::string_view text) {
    const std::string line = "[" + provider_id + "] " + std::string(text) + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        rest.remove_prefix(static_cast<size_t>(written));
    }
}

// The first x-signature header, if all its bytes are visible ASCII or tab; a value
// with any other byte counts as absent.
std::optional<std::string> usable_signature(const net::Response& response) {
    const auto value = response.first_header("x-signature");
    if (!value) {
        return std::nullopt;
    }
    for (char c : *value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) {
            return std::nullopt;
        }
    }
    return std::string(*value);
}

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

Result<net::Response> get(std::string url, std::string* cause = nullptr) {
    net::Request request;
    if (cause != nullptr) {
        request.on_failure_cause = [cause](const std::string& text) { *cause = text; };
    }
    request.method = "GET";
    request.url = std::move(url);
    // Every non-success answer falls back the same way, so its body is never read: a
    // huge or endless error page costs nothing.
    request.read_error_body = false;
    return net::send(std::move(request));
}

// The two fallbacks told apart: a server that could not be reached is not a server
// that answered without the script.
std::string fallback_words_for(std::string_view provider_id, const Result<net::Response>& response,
                               const std::string& cause) {
    const auto manifest = get_builtin_manifest(provider_id);
    const std::string name = manifest ? manifest->name : std::string(provider_id);
    if (!response) {
        return "Could not reach your server" + (cause.empty() ? "" : " (" + cause + ")") +
               "; using the built-in " + name + " script";
    }
    if (response->status == 404) {
        return "Your server has no " + name + " script; using the built-in one";
    }
    return "Your server answered " + status_text(response->status) + " for the " + name +
           " script; using the built-in one";
}

}  // namespace

Result<ProviderManifest> fetch_manifest(std::string_view server_url, std::string_view provider_id,
                                        Publication* publication) {
    const std::string id(provider_id);
    auto response = get(asset_base_url(server_url) + "/providers/" + id + "/manifest.json");
    if (!response || !is_success(response->status)) {
        if (auto manifest = get_builtin_manifest(provider_id)) {
            return std::move(*manifest);
        }
        return fail("Unknown provider: " + id);
    }
    const auto signature = usable_signature(*response);
    if (response->body_error) {
        return fail(*response->body_error);
    }
    if (!signature) {
        return fail("Server did not provide a signature for " + id + "/manifest.json");
    }
    TARVISH_TRY(verify_signature(response->body, *signature));
    auto manifest = TARVISH_TRY(parse_manifest(response->body));
    if (publication != nullptr) {
        *publication = TARVISH_TRY(read_publication(response->body));
        publication->from_server = true;
    }
    return manifest;
}

Result<std::string> fetch_download_script(std::string_view server_url, std::string_view provider_id,
                                          std::string* fallback_words) {
    const std::string id(provider_id);
    std::string cause;
    auto response = get(asset_base_url(server_url) + "/providers/" + id + "/download.js", &cause);
    if (!response) {
        log_line(id, "Could not reach server (" + response.error() + "), using built-in script");
    } else if (!is_success(response->status)) {
        log_line(
            id, "Server returned " + status_text(response->status) + " for script, using built-in");
    }
    if (!response || !is_success(response->status)) {
        if (auto script = get_builtin_script(provider_id)) {
            if (fallback_words != nullptr) {
                *fallback_words = fallback_words_for(provider_id, response, cause);
            }
            return std::move(*script);
        }
        return fail("No built-in script for " + id);
    }

    const auto signature = usable_signature(*response);
    if (response->body_error) {
        return fail(*response->body_error);
    }
    // The signature covers the text as decoded here, not the raw bytes.
    std::string text = decode_utf8_lossy(std::string_view(
        reinterpret_cast<const char*>(response->body.data()), response->body.size()));
    if (!signature) {
        return fail("Server did not provide a signature for " + id +
                    "/download.js \u2014 refusing to execute");
    }
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()),
                                         text.size());
    TARVISH_TRY(verify_signature(bytes, *signature));
    log_line(id, "Loaded signed download script from server (" + std::to_string(text.size()) +
                     " bytes, signature verified)");
    return text;
}

}  // namespace tarvish::providers
