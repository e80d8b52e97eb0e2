#pragma once

// The compiled-in pages as the private URL scheme serves them. No GTK type here, so
// the lookup can be tested without a display.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tarvish::shell {

// The scheme and origin of the built-in pages.
inline constexpr std::string_view kBuiltinScheme = "tarvish";
inline constexpr std::string_view kBuiltinOrigin = "tarvish://localhost";

// Decodes %XX escapes, then reads the bytes as UTF-8 with replacement.
std::string percent_decode_lossy(std::string_view text);

// The key of the page that answers `path` (keys carry a leading "/"), given which keys
// exist: one trailing "/" removed, percent-decoded, empty meaning "index.html", one
// leading "/" removed, then the key, key + ".html", key + "/index.html", "index.html".
std::optional<std::string> resolve_builtin_key(
    std::string_view path, const std::function<bool(std::string_view key)>& exists);

// "text/html" for documents, "text/javascript" for modules, "image/svg+xml" for pictures.
std::string_view builtin_content_type(std::string_view key);

struct BuiltinAnswer {
    std::string key;
    std::string content_type;
    std::string body;
};

// The decompressed page that answers `path`, or "not found".
Result<BuiltinAnswer> answer_builtin_request(std::string_view path);

// True for a URL under the built-in pages' scheme.
bool is_builtin_url(std::string_view url);

}  // namespace tarvish::shell
