#pragma once

// A strict reader of the publisher's bundle archive: POSIX ustar, regular files only,
// in bounded size and number. Anything else is refused, with one line saying what.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tarvish::server {

constexpr size_t kMaxBundleMemberBytes = 1024 * 1024;
constexpr size_t kMaxBundleEntries = 256;
// Every member at its largest, with headers: the most a whole bundle can be.
constexpr size_t kMaxBundleBytes = 16 * 1024 * 1024;

struct TarMember {
    std::string name;
    std::string data;
};

// The archive's members in order. Refuses links, devices, directories and every other
// kind but a regular file; pax and GNU extension headers; absolute names and ".."; a
// name twice; members over kMaxBundleMemberBytes or more than kMaxBundleEntries; a bad
// header checksum; an archive that ends early or holds anything but zeros after its end.
// Names are not checked against a bundle's layout here.
Result<std::vector<TarMember>> read_ustar(std::string_view archive);

}  // namespace tarvish::server
