// The reference server's file-name cleaner: whatever a client sends, the stored name
// names a plain entry of the data directory and fits the file system with its suffixes.

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/utf8.h"
#include "storage/upload_store.h"

namespace {

[[noreturn]] void fault(std::string_view input, const std::string& name, const char* what) {
    std::fprintf(stderr, "%s\ninput: %.*s\nname (%zu bytes): %s\n", what,
                 static_cast<int>(input.size()), input.data(), name.size(), name.c_str());
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string name = tarvish::server::sanitize_file_name(input);
    if (name.empty()) {
        fault(input, name, "empty name");
    }
    if (name.size() > tarvish::server::kMaxNameBytes) {
        fault(input, name, "longer than the limit");
    }
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
        fault(input, name, "a path separator");
    }
    if (name.front() == '.') {
        fault(input, name, "a leading dot");
    }
    if (name.ends_with(".meta.json")) {
        fault(input, name, "a sidecar's ending");
    }
    if (tarvish::decode_utf8_lossy(name) != name) {
        fault(input, name, "not UTF-8");
    }
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) {
            fault(input, name, "a control character");
        }
    }
    return 0;
}
