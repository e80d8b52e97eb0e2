// Which compiled-in page answers a path under the private scheme, and with what type.

#include "shell/builtin_pages.h"

#include "core/embedded.h"
#include "core/try.h"
#include "core/url.h"
#include "core/utf8.h"

namespace tarvish::shell {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
    return decode_utf8_lossy(percent_decode(text));
}

std::optional<std::string> resolve_builtin_key(
    std::string_view path, const std::function<bool(std::string_view key)>& exists) {
    // For "/docs/" the path becomes "/docs" and the key "/docs"; for "/" nothing is left, so the
    // key is "/index.html". The slash goes before decoding, so one written as %2F at the end stays
    // in the key.
    if (path.ends_with('/')) {
        path.remove_suffix(1);
    }
    std::string decoded = percent_decode_lossy(path);
    if (decoded.empty()) {
        decoded = "index.html";
    } else if (decoded.front() == '/') {
        decoded.erase(0, 1);
    }
    std::string key = "/" + decoded;
    // The first match wins, so an exact key beats a page of the same name with ".html". The last
    // candidate makes an unknown path show the index page; nullopt is left for when that key is
    // absent too.
    for (const std::string& candidate :
         {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
        if (exists(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::string_view builtin_content_type(std::string_view key) {
    if (ends_with(key, ".html")) {
        return "text/html";
    }
    if (ends_with(key, ".js")) {
        return "text/javascript";
    }
    if (ends_with(key, ".svg")) {
        return "image/svg+xml";
    }
    return "application/octet-stream";
}

Result<BuiltinAnswer> answer_builtin_request(std::string_view path) {
    auto pages = embedded::pages();
    auto key = resolve_builtin_key(
        path, [&pages](std::string_view k) { return embedded::find(pages, k) != nullptr; });
    if (!key) {
        return fail("not found");
    }
    // This second lookup cannot give null: the key was accepted by the same search over the same
    // pages.
    auto body = TARVISH_TRY(embedded::contents(*embedded::find(pages, *key)));
    return BuiltinAnswer{*key, std::string(builtin_content_type(*key)), std::move(body)};
}

// The size check must precede the index, and the colon keeps out longer schemes that merely begin
// alike.
bool is_builtin_url(std::string_view url) {
    return url.starts_with(kBuiltinScheme) && url.size() > kBuiltinScheme.size() &&
           url[kBuiltinScheme.size()] == ':';
}

}  // namespace tarvish::shell
