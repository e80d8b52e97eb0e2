// The Bootstrap filling: the server URL and the provider id, read back as JSON (a subset
// of what the page's engine reads), give the values that went in, whatever they hold; the
// Download script goes in as it is when it is a function body on its own, and otherwise
// as a SyntaxError thrown with the checker's text; the template around them is untouched.

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "core/utf8.h"
#include "providers/providers.h"

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    __builtin_trap();
}

struct Layout {
    std::string before;    // the template up to the first literal
    std::string between1;  // between the first and second literals
    std::string between2;  // between the second literal and the script
    std::string after;     // after the script
};

// Filled with values of known length and a script that is only a comment, the template
// shows where the values sit.
Layout template_layout() {
    const std::string script = "/*probe*/";
    const std::string probe = tarvish::providers::fill_bootstrap_script(
        "\x01"
        "A",
        "\x01"
        "B",
        script);
    const std::string a = "\"\\u0001A\"", b = "\"\\u0001B\"";
    const size_t pa = probe.find(a), pb = probe.find(b);
    const size_t ps = pb == std::string::npos ? pb : probe.find(script, pb);
    if (pa == std::string::npos || pb == std::string::npos || ps == std::string::npos) {
        fault("the probe's values are not in the template");
    }
    return {probe.substr(0, pa), probe.substr(pa + a.size(), pb - pa - a.size()),
            probe.substr(pb + b.size(), ps - pb - b.size()), probe.substr(ps + script.size())};
}

// Reads the JSON string literal at `position`; moves `position` past it.
std::string read_literal(const std::string& text, size_t& position) {
    if (position >= text.size() || text[position] != '"') {
        fault("no literal where one belongs");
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

// Moves `position` past `expected`, which must stand there.
void expect_at(const std::string& text, size_t& position, const std::string& expected) {
    if (text.compare(position, expected.size(), expected) != 0) {
        fault("the template around the values changed");
    }
    position += expected.size();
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

    size_t position = 0;
    expect_at(filled, position, layout.before);
    if (read_literal(filled, position) != server) {
        fault("the server URL does not read back");
    }
    expect_at(filled, position, layout.between1);
    if (read_literal(filled, position) != id) {
        fault("the provider id does not read back");
    }
    expect_at(filled, position, layout.between2);
    if (filled.size() < position + layout.after.size() ||
        filled.compare(filled.size() - layout.after.size(), layout.after.size(), layout.after) !=
            0) {
        fault("the template after the script changed");
    }
    const std::string body =
        filled.substr(position, filled.size() - layout.after.size() - position);
    const auto checked = tarvish::providers::check_function_body(script);
    if (checked) {
        if (body != script) {
            fault("a function body did not go in as it is");
        }
        return 0;
    }
    const std::string prefix = "throw new SyntaxError(", suffix = ");";
    if (!body.starts_with(prefix) || !body.ends_with(suffix)) {
        fault("a script that is no function body went in as code");
    }
    std::string literal = body.substr(prefix.size(), body.size() - prefix.size() - suffix.size());
    size_t at = 0;
    if (read_literal(literal, at) != checked.error() || at != literal.size()) {
        fault("the thrown text is not the checker's");
    }
    return 0;
}
