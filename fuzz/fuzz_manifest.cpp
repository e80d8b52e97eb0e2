// The manifest reader: it accepts only JSON that a general reader accepts, without a
// byte-order mark, and what it reads is what that reader reads.

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "providers/providers.h"

namespace {

// The input has no terminating NUL, so its length is passed as the precision; printing still stops
// at a NUL inside it. The trap makes libFuzzer keep the input as a crash.
[[noreturn]] void fault(std::string_view text, const char* what) {
    std::fprintf(stderr, "%s\ninput: %.*s\n", what, static_cast<int>(text.size()), text.data());
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto manifest = tarvish::providers::parse_manifest(std::span(data, size));
    // A refusal is never compared with the JSON reader, which may accept the same text; only the
    // error's prefix is checked.
    if (!manifest) {
        if (!manifest.error().starts_with("Invalid manifest: ")) {
            fault(text, "an error without the manifest prefix");
        }
        return 0;
    }
    // Needs its own check because the JSON reader skips a leading mark and would agree with the
    // manifest.
    if (text.starts_with("\xEF\xBB\xBF")) {
        fault(text, "a byte-order mark was accepted");
    }
    auto json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (json.is_discarded()) {
        fault(text, "accepted what the JSON reader refuses");
    }
    std::vector<std::string> fields;
    std::vector<std::string> patterns;
    // An array gives the fields by position: ["x","X","u",["p"]] matches
    // {"id":"x","name":"X","url":"u","match_patterns":["p"]}. In both forms a missing or wrongly
    // typed field throws, which also ends the run as a finding.
    if (json.is_array()) {
        fields = {json.at(0).get<std::string>(), json.at(1).get<std::string>(),
                  json.at(2).get<std::string>()};
        patterns = json.at(3).get<std::vector<std::string>>();
    } else {
        fields = {json.at("id").get<std::string>(), json.at("name").get<std::string>(),
                  json.at("url").get<std::string>()};
        patterns = json.at("match_patterns").get<std::vector<std::string>>();
    }
    if (fields[0] != manifest->id || fields[1] != manifest->name || fields[2] != manifest->url ||
        patterns != manifest->match_patterns) {
        fault(text, "fields differ from the JSON reader's");
    }
    return 0;
}
