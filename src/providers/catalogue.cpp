// The built-in Provider manifests and scripts, and the asset server's address.

#include "core/embedded.h"
#include "providers/providers.h"

namespace tarvish::providers {

std::optional<ProviderManifest> get_builtin_manifest(std::string_view provider_id) {
    if (provider_id != "wise") {
        return std::nullopt;
    }
    return ProviderManifest{
        .id = "wise",
        .name = "Wise",
        .url = "https://wise.com/login",
        .match_patterns = {"https://wise.com/*"},
    };
}

std::optional<std::string> get_builtin_script(std::string_view provider_id) {
    if (provider_id != "wise") {
        return std::nullopt;
    }
    const embedded::EmbeddedFile* file = embedded::find(embedded::scripts(), "providers/wise.js");
    if (file == nullptr) {
        return std::nullopt;
    }
    auto text = embedded::contents(*file);
    if (!text) {
        return std::nullopt;
    }
    return std::move(*text);
}

std::string asset_base_url(std::string_view server_url) {
    constexpr std::string_view kFrom = "upload.";
    constexpr std::string_view kTo = "scraper.";
    std::string out;
    out.reserve(server_url.size() + 8);
    size_t start = 0;
    for (size_t found = server_url.find(kFrom); found != std::string_view::npos;
         found = server_url.find(kFrom, start)) {
        out.append(server_url.substr(start, found - start));
        out.append(kTo);
        start = found + kFrom.size();
    }
    out.append(server_url.substr(start));
    return out;
}

}  // namespace tarvish::providers
