#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tarvish::embedded {

// A file compiled into the executable by the tarvish-embed build tool.
struct EmbeddedFile {
    std::string_view key;
    std::span<const unsigned char> stored;
    size_t raw_size;
    bool brotli;
};

// Groups of embedded files; each is defined by a generated source.
std::span<const EmbeddedFile> pages();    // "/index.html", "/main.js" (Brotli)
std::span<const EmbeddedFile> scripts();  // "bootstrap.js", "capture_mask.js", "providers/wise.js"
std::span<const EmbeddedFile> icons();    // "32x32.rgba": 4096 bytes of RGBA
std::span<const EmbeddedFile> config();   // "app.json"
std::span<const EmbeddedFile> bridge_scripts();  // "bridge.js", for the web-process extension

const EmbeddedFile* find(std::span<const EmbeddedFile> group, std::string_view key);

// The file's original bytes; decompresses Brotli-stored files.
Result<std::string> contents(const EmbeddedFile& file);

}  // namespace tarvish::embedded
