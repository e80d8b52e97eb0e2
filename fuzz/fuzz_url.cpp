// The URL parser: a parsed URL's serialization parses again to the same URL, and its
// components are consistent with it.

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/url.h"

namespace {

[[noreturn]] void fault(std::string_view input, const std::string& first, const std::string& what) {
    std::fprintf(stderr, "%s\ninput: %.*s\nfirst: %s\n", what.c_str(),
                 static_cast<int>(input.size()), input.data(), first.c_str());
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first line, when there is a second, is a base URL.
    tarvish::Result<tarvish::Url> base = tarvish::fail("none");
    std::string_view relative = input;
    if (size_t newline = input.find('\n'); newline != std::string_view::npos) {
        base = tarvish::parse_url(input.substr(0, newline));
        relative = input.substr(newline + 1);
    }
    auto url = tarvish::parse_url(relative, base ? &*base : nullptr);
    if (!url) {
        return 0;
    }
    const std::string& href = url->href();
    auto again = tarvish::parse_url(href);
    if (!again) {
        fault(input, href, "the serialization does not parse: " + again.error());
    }
    if (again->href() != href) {
        fault(input, href, "reparsed as " + again->href());
    }
    // The API gives "" for an empty query or fragment, which href keeps as "?" or "#".
    const std::string before_query =
        url->protocol() + (url->has_host() ? "//" : "") + std::string(url->username()) +
        (url->password().empty() ? "" : ":" + std::string(url->password())) +
        (url->username().empty() && url->password().empty() ? "" : "@") + url->host_and_port() +
        std::string(url->pathname());
    bool matches = false;
    for (std::string_view query : {url->search(), url->search().empty() ? "?" : url->search()}) {
        for (std::string_view hash : {url->hash(), url->hash().empty() ? "#" : url->hash()}) {
            matches = matches || before_query + std::string(query) + std::string(hash) == href;
        }
    }
    // "/." before a path that would read as a host is part of href but of no component.
    const bool dot_path = !url->has_host() && url->pathname().starts_with("//");
    if (!matches && !dot_path) {
        fault(input, href, "components give " + before_query + "...");
    }
    return 0;
}
