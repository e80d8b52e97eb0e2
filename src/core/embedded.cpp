// Finding a file compiled into the executable and reading its bytes, Brotli-decoded.

#include "core/embedded.h"

#include <brotli/decode.h>

namespace tarvish::embedded {

const EmbeddedFile* find(std::span<const EmbeddedFile> group, std::string_view key) {
    for (const auto& file : group) {
        if (file.key == key) {
            return &file;
        }
    }
    return nullptr;
}

Result<std::string> contents(const EmbeddedFile& file) {
    if (!file.brotli) {
        return std::string(reinterpret_cast<const char*>(file.stored.data()), file.stored.size());
    }
    std::string out(file.raw_size, '\0');
    size_t decoded = out.size();
    auto result = BrotliDecoderDecompress(file.stored.size(), file.stored.data(), &decoded,
                                          reinterpret_cast<uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != file.raw_size) {
        return fail("corrupt embedded file " + std::string(file.key));
    }
    return out;
}

}  // namespace tarvish::embedded
