// The Bootstrap filling: each filled literal, read back as JSON (a subset of what the
// page's engine reads), gives the value that went in, whatever the value holds.

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "core/utf8.h"
#include "providers/providers.h"

namespace {

struct Layout {
    size_t first = 0;     // where the first literal starts
    size_t between1 = 0;  // template bytes between the first and second literals
    size_t between2 = 0;  // between the second and third
};

// Filled with values of known literal length, the template shows where literals sit.
Layout template_layout() {
    const std::string probe = tarvish::providers::fill_bootstrap_script(
        "\x01"
        "A",
        "\x01"
        "B",
        "\x01"
        "C");
    const std::string a = "\"\\u0001A\"", b = "\"\\u0001B\"", c = "\"\\u0001C\"";
    const size_t pa = probe.find(a), pb = probe.find(b), pc = probe.find(c);
    if (pa == std::string::npos || pb == std::string::npos || pc == std::string::npos) {
        __builtin_trap();
    }
    return {pa, pb - pa - a.size(), pc - pb - b.size()};
}

// Reads the JSON string literal at `position`; moves `position` past it.
std::string read_literal(const std::string& text, size_t& position) {
    if (text[position] != '"') {
        __builtin_trap();
    }
    size_t end = position + 1;
    while (end < text.size() && text[end] != '"') {
        end += text[end] == '\\' ? 2 : 1;
    }
    auto value = nlohmann::json::parse(text.substr(position, end + 1 - position), nullptr, false);
    if (!value.is_string()) {
        std::fprintf(stderr, "not a literal: %s\n",
                     text.substr(position, end + 1 - position).c_str());
        __builtin_trap();
    }
    position = end + 1;
    return value.get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Layout layout = template_layout();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The JSON reader takes UTF-8 only; the values the program fills in are text.
    if (tarvish::decode_utf8_lossy(input) != input) {
        return 0;
    }
    // Three values separated by the first two "\x1e" bytes.
    const size_t one = input.find('\x1e');
    const size_t two = one == std::string_view::npos ? one : input.find('\x1e', one + 1);
    const std::string_view server = input.substr(0, one);
    const std::string_view id =
        one == std::string_view::npos ? "" : input.substr(one + 1, two - one - 1);
    const std::string_view script = two == std::string_view::npos ? "" : input.substr(two + 1);
    const std::string filled = tarvish::providers::fill_bootstrap_script(server, id, script);
    size_t position = layout.first;
    const bool same = read_literal(filled, position) == server &&
                      read_literal(filled, position += layout.between1) == id &&
                      read_literal(filled, position += layout.between2) == script;
    if (!same) {
        std::fprintf(stderr, "a filled literal does not read back\n");
        __builtin_trap();
    }
    return 0;
}
