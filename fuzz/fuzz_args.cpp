// Argument binding against a general JSON reader: both accept and reject the same
// texts, and what binding returns for a member is what the reader returns for it.
// Intended differences, where the two may disagree:
//   - a lone surrogate escape reads as U+FFFD (the page's TextEncoder does the same);
//     the reader rejects it;
//   - a number beyond a double reads as the page reads it (Infinity); the reader rejects;
//   - nesting deeper than 128 levels is refused; the reader has no limit;
//   - a NUL byte anywhere in the text: the texts are not compared;
//   - a leading byte-order mark is refused; the reader skips it;
//   - "-0" in a byte array is a floating point number and refused; the reader reads 0.

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "core/args.h"

namespace {

using nlohmann::json;

[[noreturn]] void difference(std::string_view text, const std::string& what) {
    std::fprintf(stderr, "difference: %s\ninput (%zu bytes): %.*s\n", what.c_str(), text.size(),
                 static_cast<int>(std::min<size_t>(text.size(), 400)), text.data());
    __builtin_trap();
}

// Why the reader refused the text, or "" when it accepted it.
std::string reader_verdict(std::string_view text, json& out) {
    try {
        out = json::parse(text.begin(), text.end());
        return "";
    } catch (const json::exception& error) {
        return error.what();
    }
}

bool intended(const std::string& ours, const std::string& theirs) {
    return ours.find("nesting deeper than 128 levels") != std::string::npos ||
           theirs.find("surrogate") != std::string::npos ||
           theirs.find("number overflow") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (text.find('\0') != std::string_view::npos) {
        return 0;
    }
    tarvish::CallArgs args;
    args.payload = tarvish::Payload(std::string(text));
    const tarvish::ArgumentObject object(args);
    const std::string& ours = object.malformed();

    json value;
    const std::string theirs = reader_verdict(text, value);
    if (text.starts_with("\xEF\xBB\xBF")) {
        if (ours.empty()) {
            difference(text, "a byte-order mark was accepted");
        }
        return 0;
    }
    if (ours.empty() != theirs.empty()) {
        if (intended(ours, theirs)) {
            return 0;
        }
        difference(text, "ours: '" + ours + "', reader: '" + theirs + "'");
    }
    if (!ours.empty() || !value.is_object()) {
        return 0;
    }
    for (const auto& [key, member] : value.items()) {
        auto text_value = tarvish::bind_text(object, "fuzz", key);
        if (member.is_string()) {
            if (!text_value || *text_value != member.get<std::string>()) {
                difference(text, "text of `" + key + "` differs");
            }
        } else if (text_value) {
            difference(text, "`" + key + "` bound as text but is not a string");
        }
        auto bytes = tarvish::bind_bytes(object, "fuzz", key);
        bool byte_array = member.is_array();
        std::vector<uint8_t> expected;
        if (byte_array) {
            for (const auto& element : member) {
                if (!element.is_number_integer() || element.get<int64_t>() < 0 ||
                    element.get<int64_t>() > 255) {
                    byte_array = false;
                    break;
                }
                expected.push_back(static_cast<uint8_t>(element.get<int64_t>()));
            }
        }
        if (byte_array != static_cast<bool>(bytes)) {
            // "-0" and "1.0" are numbers a page's Uint8Array takes; the reader keeps them
            // as floats. Those are the only byte arrays the reader sees otherwise.
            bool float_bytes = false;
            if (bytes && member.is_array()) {
                float_bytes = true;
                for (const auto& element : member) {
                    float_bytes = float_bytes && element.is_number();
                }
            }
            // "-0" is a floating point number to the binder, and so no byte; the reader
            // takes it as the integer 0.
            const bool minus_zero =
                !bytes &&
                bytes.error().ends_with("invalid type: floating point `-0.0`, expected u8");
            if (!float_bytes && !minus_zero) {
                difference(text, "bytes of `" + key + "`: ours " + (bytes ? "ok" : bytes.error()));
            }
        } else if (bytes && *bytes != expected) {
            difference(text, "bytes of `" + key + "` differ");
        }
    }
    return 0;
}
