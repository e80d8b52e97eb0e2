// Reading a ustar archive strictly: every header checked before its data is taken.

#include "ustar_reader.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "core/try.h"

namespace tarvish::server {
namespace {

// Turns an archive held in memory into a list of named members, or into the first refusal met. One
// loop walks the 512-byte blocks with a single position: a header is verified, its data copied
// out, and the position moved to the next header, until two zero blocks end the walk. The checksum
// is compared before type, name and size are judged, so those checks work on an intact header.
// Nothing is returned in part: a failure at a late entry drops the members gathered before it.
constexpr size_t kBlock = 512;

// True for an empty view as well, which lets an archive that stops right after its two end blocks
// pass the trailing-data check.
bool all_zero(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

// A NUL-terminated field, or the whole field when it fills its width.
std::string field_text(std::string_view header, size_t offset, size_t width) {
    const std::string_view field = header.substr(offset, width);
    return std::string(field.substr(0, std::min(field.find('\0'), field.size())));
}

// Octal digits, optionally led by blanks and ended by NUL or blanks; the base-256 form
// a GNU archive uses for large values is refused with everything else.
Result<uint64_t> octal_field(std::string_view header, size_t offset, size_t width,
                             std::string_view what, const std::string& name) {
    std::string_view field = header.substr(offset, width);
    while (!field.empty() && field.front() == ' ') {
        field.remove_prefix(1);
    }
    uint64_t value = 0;
    size_t digits = 0;
    while (digits < field.size() && field[digits] >= '0' && field[digits] <= '7') {
        // Cannot overflow: the widest field read here is 12 bytes, so at most 12 digits of 3 bits,
        // 36 bits in all. For example "17" becomes 1 * 8 + 7 = 15.
        value = value * 8 + static_cast<uint64_t>(field[digits] - '0');
        ++digits;
    }
    const std::string_view rest = field.substr(digits);
    const bool ends_well =
        std::all_of(rest.begin(), rest.end(), [](char c) { return c == '\0' || c == ' '; });
    // A field of nothing but blanks or NULs is refused rather than read as 0, and so is "12 7",
    // because a digit follows the blank.
    if (digits == 0 || !ends_well) {
        return fail("the " + std::string(what) + " field of " + name + " is not an octal number");
    }
    return value;
}

std::string kind_refusal(char type, const std::string& name) {
    switch (type) {
        case '1':
            return name + " is a hard link; a bundle holds regular files only";
        case '2':
            return name + " is a symbolic link; a bundle holds regular files only";
        case '3':
        case '4':
            return name + " is a device; a bundle holds regular files only";
        case '5':
            return name + " is a directory; a bundle holds regular files only";
        case '6':
            return name + " is a FIFO; a bundle holds regular files only";
        case 'x':
        case 'g':
            return "the archive holds a pax extended header; a bundle is plain ustar";
        case 'L':
        case 'K':
            return "the archive holds a GNU long-name header; a bundle is plain ustar";
        default:
            return name + " has an entry type a bundle does not hold";
    }
}

}  // namespace

Result<std::vector<TarMember>> read_ustar(std::string_view archive) {
    if (archive.size() > kMaxBundleBytes) {
        return fail("the archive is larger than 16 MiB");
    }
    std::vector<TarMember> members;
    std::set<std::string> names;
    size_t position = 0;
    for (;;) {
        // Each advance of the position is first checked against the bytes left, so it never passes
        // the end and this unsigned subtraction cannot wrap. An empty archive fails here.
        if (archive.size() - position < kBlock) {
            return fail("the archive is truncated: it ends before its end-of-archive blocks");
        }
        const std::string_view header = archive.substr(position, kBlock);
        if (all_zero(header)) {
            if (archive.size() - position < 2 * kBlock ||
                !all_zero(archive.substr(position + kBlock, kBlock))) {
                return fail("the archive is truncated: it has one end-of-archive block, not two");
            }
            position += 2 * kBlock;
            break;
        }
        // The checksum covers the header with its own field read as eight blanks.
        unsigned sum = 0;
        for (size_t i = 0; i < kBlock; ++i) {
            // The cast keeps bytes above 127 positive where char is signed; without it a non-ASCII
            // name would change the sum. The eight blanks add 8 * 32 = 256.
            sum += (i >= 148 && i < 156) ? unsigned{' '} : static_cast<unsigned char>(header[i]);
        }
        const std::string raw_name = field_text(header, 0, 100);
        const auto stored_sum = octal_field(header, 148, 8, "checksum", "a header");
        // An unreadable checksum field and a mismatch give the same message; the error from
        // octal_field is dropped.
        if (!stored_sum || *stored_sum != sum) {
            return fail("a header's checksum is wrong: the archive is damaged or not ustar");
        }
        // Extension headers are named as such, whichever writer's magic they carry.
        const char type = header[156];
        if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
            return fail(kind_refusal(type, raw_name));
        }
        if (header.substr(257, 6) != std::string_view("ustar\0", 6) ||
            header.substr(263, 2) != "00") {
            return fail("the archive is not POSIX ustar");
        }
        const std::string prefix = field_text(header, 345, 155);
        const std::string name = prefix.empty() ? raw_name : prefix + "/" + raw_name;
        // Both '0' and NUL mark a regular file, so only these go on to the size and data steps.
        if (type != '0' && type != '\0') {
            return fail(kind_refusal(type, name.empty() ? "an entry" : name));
        }
        if (name.empty()) {
            return fail("an entry has no name");
        }
        if (name.front() == '/') {
            return fail(name + " is an absolute path");
        }
        // ".." as a whole component anywhere in the name.
        const std::string padded = "/" + name + "/";
        // The added slashes let one search cover the start, middle and end of the name: "a/.."
        // becomes "/a/../" and matches, while "a..b" does not.
        if (padded.find("/../") != std::string::npos) {
            return fail(name + " climbs out of the bundle with ..");
        }
        // Tested before the entry is added, so exactly kMaxBundleEntries members pass and one more
        // header is refused.
        if (members.size() == kMaxBundleEntries) {
            return fail("the archive holds more than " + std::to_string(kMaxBundleEntries) +
                        " entries");
        }
        const uint64_t size = TARVISH_TRY(octal_field(header, 124, 12, "size", name));
        // This bound also keeps the cast to size_t lossless and the rounding below from
        // overflowing.
        if (size > kMaxBundleMemberBytes) {
            return fail(name + " is larger than 1 MiB, the most a bundle member may hold");
        }
        // Names are compared byte for byte, so "a" and "./a" count as two different members.
        if (!names.insert(name).second) {
            return fail(name + " appears twice in the archive");
        }
        position += kBlock;
        // Data fills whole blocks: 700 bytes take (700 + 511) / 512 * 512 = 1024, 512 take 512,
        // and an empty member takes none.
        const size_t padded_size = (static_cast<size_t>(size) + kBlock - 1) / kBlock * kBlock;
        if (archive.size() - position < padded_size) {
            return fail("the archive is truncated inside " + name);
        }
        // Copies the stated size without the padding, and the copy lets a member outlive the
        // archive's buffer.
        members.push_back({name, std::string(archive.substr(position, static_cast<size_t>(size)))});
        position += padded_size;
    }
    // Writers pad an archive to whole records with zeros; anything else is not ours.
    if (!all_zero(archive.substr(position))) {
        return fail("the archive has data after its end");
    }
    return members;
}

}  // namespace tarvish::server
