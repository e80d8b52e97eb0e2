// A minimal ustar writer: regular files only, the layout a bundle needs.

#include "ustar_writer.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace tarvish::sign {
namespace {

constexpr size_t kBlock = 512;

void put_octal(char* field, size_t width, uint64_t value) {
    // width - 1 digits and a NUL, as POSIX writes numeric fields.
    std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1),
                  static_cast<unsigned long long>(value));
}

}  // namespace

Result<void> append_ustar_file(std::string& archive, std::string_view name, std::string_view data) {
    if (name.empty() || name.size() > 100) {
        return fail("the name " + std::string(name) + " does not fit a ustar header");
    }
    std::array<char, kBlock> header{};
    std::memcpy(header.data(), name.data(), name.size());
    put_octal(header.data() + 100, 8, 0644);
    put_octal(header.data() + 108, 8, 0);
    put_octal(header.data() + 116, 8, 0);
    put_octal(header.data() + 124, 12, data.size());
    put_octal(header.data() + 136, 12, 0);
    header[156] = '0';
    std::memcpy(header.data() + 257, "ustar", 6);
    std::memcpy(header.data() + 263, "00", 2);
    // The checksum is summed with its own field read as blanks.
    std::memset(header.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (const char c : header) {
        sum += static_cast<unsigned char>(c);
    }
    std::snprintf(header.data() + 148, 8, "%06o", sum);
    header[155] = ' ';
    archive.append(header.data(), header.size());
    archive.append(data);
    archive.append((kBlock - data.size() % kBlock) % kBlock, '\0');
    return {};
}

void finish_ustar(std::string& archive) {
    archive.append(2 * kBlock, '\0');
}

}  // namespace tarvish::sign
