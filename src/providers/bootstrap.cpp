// The Bootstrap script filled in for one Provider window.

#include <array>
#include <string>
#include <string_view>

#include "core/embedded.h"
#include "core/fatal.h"
#include "core/js_literal.h"
#include "providers/providers.h"

namespace tarvish::providers {
namespace {

// The data insertion points are a comment followed by an empty literal and the code
// insertion point a comment alone, so the template stays a valid script on its own;
// the whole text of a marker is replaced.
constexpr std::array<std::string_view, 3> kMarkers = {
    R"(/*@SERVER_URL@*/"")",
    R"(/*@PROVIDER_ID@*/"")",
    R"(/*@DOWNLOAD_SCRIPT@*/)",
};

std::string bootstrap_template() {
    const auto* file = embedded::find(embedded::scripts(), "bootstrap.js");
    if (file == nullptr) {
        abort_task("bootstrap.js is not embedded");
    }
    auto text = embedded::contents(*file);
    if (!text) {
        abort_task(text.error());
    }
    return std::move(*text);
}

}  // namespace

std::string fill_bootstrap_script(std::string_view server_url, std::string_view provider_id,
                                  std::string_view download_script) {
    const std::string source = bootstrap_template();
    // The script's text is inserted as code only when it is a function body on its own,
    // so that it can neither fail to compile (which would take the whole Bootstrap
    // script with it) nor close its function and run outside it.
    std::string body;
    if (auto checked = check_function_body(download_script); checked) {
        body = download_script;
    } else {
        body = "throw new SyntaxError(" + json_string_literal(checked.error()) + ");";
    }
    const std::array<std::string, 3> values = {json_string_literal(server_url),
                                               json_string_literal(provider_id), body};

    // Markers are searched in the template only, each after the previous one, so a
    // value that happens to contain a marker's text is never taken for one.
    std::string out;
    out.reserve(source.size() + values[0].size() + values[1].size() + values[2].size());
    size_t position = 0;
    for (size_t i = 0; i < kMarkers.size(); ++i) {
        const size_t found = source.find(kMarkers[i], position);
        if (found == std::string::npos) {
            abort_task("bootstrap.js lacks the insertion point " + std::string(kMarkers[i]));
        }
        out.append(source, position, found - position);
        out += values[i];
        position = found + kMarkers[i].size();
    }
    out.append(source, position, std::string::npos);
    return out;
}

}  // namespace tarvish::providers
