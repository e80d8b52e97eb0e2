// Base64 and signature checking: decoding accepts exactly the texts that encoding
// produces, and a signature check never accepts what it was not made for.

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "core/base64.h"
#include "providers/providers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto decoded = tarvish::base64_decode(text);
    if (decoded) {
        // Strict: the text is the one canonical encoding of what it decodes to.
        if (tarvish::base64_encode(decoded->data(), decoded->size()) != text) {
            std::fprintf(stderr, "decode(encode) differs for %.*s\n", static_cast<int>(size),
                         text.data());
            __builtin_trap();
        }
    }
    auto encoded = tarvish::base64_encode(data, size);
    auto round = tarvish::base64_decode(encoded);
    if (!round || !std::equal(round->begin(), round->end(), data, data + size) ||
        round->size() != size) {
        __builtin_trap();
    }
    // The input split into a signature text and the signed bytes. No input is signed
    // with the private half of the compiled-in key, so nothing may verify.
    const size_t split = size > 0 ? data[0] % (size + 1) : 0;
    auto verified = tarvish::providers::verify_signature(std::span(data + split, size - split),
                                                         text.substr(0, split));
    if (verified) {
        __builtin_trap();
    }
    return 0;
}
