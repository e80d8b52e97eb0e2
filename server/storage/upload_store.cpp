/*
 * Receives each upload into a hidden temporary file in the data directory and gives it a final
 * name once its bytes are flushed. An upload goes through begin, any number of writes, then
 * commit; an upload that is dropped, or whose commit failed, goes to discard. The temporary name
 * in PendingFile doubles as state: it is empty once there is nothing left to remove. Names are
 * resolved relative to m_dir, and the sidecar takes the same temporary-file route as the upload it
 * describes. Opening a store first clears temporaries that no running process has locked.
 */
#include "storage/upload_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/base64.h"
#include "core/random.h"
#include "core/try.h"
#include "core/utf8.h"

namespace tarvish::server {
namespace {

struct CodePoint {
    uint32_t value;
    size_t length;
};

// The character at `pos` when it is well-formed UTF-8 by the core's strict check (no
// overlong forms, no surrogates, nothing above U+10FFFF).
std::optional<CodePoint> decode_utf8(std::string_view text, size_t pos) {
    // Needs pos < text.size(), since the first byte is read before any length check.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    if (p[0] < 0x80) {
        return CodePoint{p[0], 1};
    }
    const size_t length = utf8_sequence_length(p, p + (text.size() - pos));
    if (length == 0) {
        return std::nullopt;
    }
    // Strips the length marker from the lead byte, then takes six bits from each continuation
    // byte. For C3 A9 the length is 2, so C3 & 1F gives 3, and 3 << 6 | 29 gives E9, the code
    // point of "é".
    uint32_t value = p[0] & (0xFFu >> (length + 1));
    for (size_t i = 1; i < length; ++i) {
        value = (value << 6) | (p[i] & 0x3Fu);
    }
    return CodePoint{value, length};
}

bool is_control(uint32_t value) {
    return value < 0x20 || value == 0x7F || (value >= 0x80 && value <= 0x9F);
}

// The error arrives by value, so allocations made while the text is built cannot change it.
std::string errno_text(std::string_view what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

Result<void> write_all(int fd, const char* data, size_t size) {
    // write() may take fewer bytes than offered, so the loop goes on with the rest; a call
    // interrupted by a signal is repeated with the same range.
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errno_text("write", errno));
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return {};
}

// Removes the temporary files that uploads cut off by a kill or a crash left. Each
// upload holds a lock on its own file while it writes, so one that another live server
// on this folder is still receiving stays.
void clear_stale_temporaries(int dir_fd) {
    // closedir also closes the descriptor given to fdopendir, so the listing works on a duplicate
    // and the caller's stays open.
    const int listed = ::dup(dir_fd);
    DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!dir) {
        if (listed >= 0) {
            ::close(listed);
        }
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (!name.starts_with(".upload-") || !name.ends_with(".tmp")) {
            continue;
        }
        // O_NOFOLLOW makes a symbolic link of this name fail to open, and O_NONBLOCK keeps a FIFO
        // from stalling the start.
        const UniqueFd file(
            ::openat(dir_fd, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        // Getting the lock without waiting shows that no other open file holds it. The lock goes
        // when `file` closes at the end of the pass.
        if (file && ::flock(file.get(), LOCK_EX | LOCK_NB) == 0) {
            ::unlinkat(dir_fd, entry->d_name, 0);
        }
    }
    ::closedir(dir);
}

}  // namespace

std::string utc_now() {
    const time_t now = ::time(nullptr);
    struct tm parts {};
    ::gmtime_r(&now, &parts);
    char text[32];
    ::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string sanitize_file_name(std::string_view original) {
    std::string name;
    size_t pos = 0;
    while (pos < original.size()) {
        const auto code_point = decode_utf8(original, pos);
        if (!code_point) {
            // One bad byte costs one "_" and one step, so valid text right after it survives: the
            // bytes 61 FF 62 become "a_b".
            name += '_';
            ++pos;
            continue;
        }
        const uint32_t value = code_point->value;
        if (is_control(value) || value == '/' || value == '\\') {
            name += '_';
        } else {
            name.append(original.substr(pos, code_point->length));
        }
        pos += code_point->length;
    }
    // A leading dot would hide the file and lets "." and ".." through.
    name.erase(0, name.find_first_not_of('.'));
    // Cuts to at most `bytes` on a character boundary.
    const auto cut_to = [](std::string& text, size_t bytes) {
        if (text.size() > bytes) {
            // text[cut] is the first byte to be dropped; while it is a continuation byte, the cut
            // would split a character and moves back. With a limit of 200 and a three-byte
            // character at 199 to 201, the cut ends at 199.
            size_t cut = bytes;
            while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) {
                --cut;
            }
            text.resize(cut);
        }
    };
    cut_to(name, kMaxNameBytes);
    constexpr std::string_view kSidecarEnding = ".meta.json";
    // Tested after the cut, because cutting a longer name can itself leave this ending.
    if (name.ends_with(kSidecarEnding)) {
        // The "_" must fit within the limit too; room is made before the ending.
        std::string stem = name.substr(0, name.size() - kSidecarEnding.size());
        // 200 - 10 - 1 leaves 189 bytes for the stem, so stem, ending and "_" come to at most 200.
        cut_to(stem, kMaxNameBytes - kSidecarEnding.size() - 1);
        name = stem + std::string(kSidecarEnding) + "_";
    }
    // Reached for an empty input and for names made of dots alone, such as "..".
    if (name.empty()) {
        name = "upload";
    }
    return name;
}

std::string numbered_name(std::string_view name, unsigned n) {
    if (n == 0) {
        return std::string(name);
    }
    const std::string suffix = " (" + std::to_string(n) + ")";
    // The number goes before the last dot only, so "archive.tar.gz" with n = 1 becomes
    // "archive.tar (1).gz". A name without a dot, or with its only dot in front, gets the number
    // at the end.
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return std::string(name) + suffix;
    }
    return std::string(name.substr(0, dot)) + suffix + std::string(name.substr(dot));
}

Result<UploadStore> UploadStore::open(const std::string& path) {
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return fail(errno_text("cannot open data directory " + path, errno));
    }
    clear_stale_temporaries(dir.get());
    return UploadStore(std::move(dir));
}

Result<PendingFile> UploadStore::begin(std::string original_name, std::string content_type) {
    PendingFile file;
    file.original_name = std::move(original_name);
    file.content_type = std::move(content_type);
    // O_EXCL refuses a name already present, and such a clash draws a new random name; other
    // errors end the attempts at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
        auto unique = random_hex(12);
        if (!unique) {
            return fail("cannot name a temporary file: " + unique.error());
        }
        file.temp_name = ".upload-" + *unique + ".tmp";
        file.fd.reset(::openat(m_dir.get(), file.temp_name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (file.fd) {
            // Held until the file has its name, so that a starting server never takes it
            // for one left by a kill.
            ::flock(file.fd.get(), LOCK_EX | LOCK_NB);
            return file;
        }
        if (errno != EEXIST) {
            return fail(errno_text("cannot create temporary file", errno));
        }
    }
    return fail("cannot create temporary file: no free name");
}

Result<void> UploadStore::write(PendingFile& file, const char* data, size_t size) {
    if (auto written = write_all(file.fd.get(), data, size); !written) {
        return written;
    }
    // Counts only data written in full. After a failure the file may hold more than `bytes` says,
    // so the upload should be discarded.
    file.bytes += size;
    return {};
}

// Does nothing when temp_name is empty, so calling it again, or after the file got its final name,
// is harmless.
void UploadStore::discard(PendingFile& file) {
    if (file.temp_name.empty()) {
        return;
    }
    ::unlinkat(m_dir.get(), file.temp_name.c_str(), 0);
    file.fd.reset();
    file.temp_name.clear();
}

int UploadStore::place_exact(const std::string& temp_name, const std::string& name) {
    if (::renameat2(m_dir.get(), temp_name.c_str(), m_dir.get(), name.c_str(), RENAME_NOREPLACE) ==
        0) {
        return 0;
    }
    // EINVAL and ENOSYS lead to the link() fallback. Everything else, EEXIST included, goes to the
    // caller, and place tells a taken name from a real failure by it.
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    // File systems without RENAME_NOREPLACE: link() refuses an existing name as well.
    if (::linkat(m_dir.get(), temp_name.c_str(), m_dir.get(), name.c_str(), 0) != 0) {
        return errno;
    }
    ::unlinkat(m_dir.get(), temp_name.c_str(), 0);
    return 0;
}

Result<std::string> UploadStore::place(const std::string& temp_name, const std::string& wanted) {
    // Tries to take each name instead of looking first whether it is free, so two uploads with the
    // same name cannot both get it; the later one moves on to the next number.
    for (unsigned n = 0; n < 100000; ++n) {
        std::string candidate = numbered_name(wanted, n);
        const int error = place_exact(temp_name, candidate);
        if (error == 0) {
            return candidate;
        }
        if (error != EEXIST) {
            return fail(errno_text("rename", error));
        }
    }
    return fail("no free name for " + wanted);
}

Result<StoredFile> UploadStore::commit(PendingFile& file, std::string_view remote_address) {
    // Flushed before the rename, so that a crash cannot leave a final name on data that never
    // reached the disk.
    if (::fsync(file.fd.get()) != 0) {
        return fail(errno_text("fsync", errno));
    }
    // The temporary file stays locked until it has its name.
    const std::string name =
        TARVISH_TRY(place(file.temp_name, sanitize_file_name(file.original_name)));
    // From here the upload stands under its final name; clearing temp_name turns a later discard
    // of it into a no-op.
    file.fd.reset();
    file.temp_name.clear();

    const auto* original = reinterpret_cast<const uint8_t*>(file.original_name.data());
    // The readable name may have lost invalid bytes in decoding, so the base64 field keeps exactly
    // what the client sent.
    const nlohmann::json meta = {
        {"original", decode_utf8_lossy(file.original_name)},
        {"original_base64", base64_encode(original, file.original_name.size())},
        {"stored", name},
        {"bytes", file.bytes},
        {"content_type", decode_utf8_lossy(file.content_type)},
        {"received_at", utc_now()},
        {"remote_address", std::string(remote_address)},
    };
    const std::string meta_text = meta.dump(2) + "\n";
    auto sidecar = begin({}, {});
    Result<void> sidecar_written = sidecar ? write(*sidecar, meta_text.data(), meta_text.size())
                                           : Result<void>(fail(sidecar.error()));
    if (sidecar_written && ::fsync(sidecar->fd.get()) != 0) {
        sidecar_written = fail(errno_text("fsync", errno));
    }
    if (sidecar_written) {
        // Uses place_exact, not place: the sidecar is tied to the file by its name, so a numbered
        // variant would not belong to it, and a taken name counts as a failure.
        const int error = place_exact(sidecar->temp_name, name + ".meta.json");
        sidecar->fd.reset();
        if (error != 0) {
            sidecar_written = fail(errno_text("rename", error));
        } else {
            // Cleared on success alone; after a failed rename the name is still needed by discard
            // below.
            sidecar->temp_name.clear();
        }
    }
    if (!sidecar_written) {
        // A file whose original name is lost is not kept, so the client can send it again.
        if (sidecar) {
            discard(*sidecar);
        }
        ::unlinkat(m_dir.get(), name.c_str(), 0);
        return fail("sidecar: " + sidecar_written.error());
    }
    // The renames changed directory entries, which fsync on the files does not cover.
    if (::fsync(m_dir.get()) != 0) {
        return fail(errno_text("fsync data directory", errno));
    }
    return StoredFile{file.original_name, name, file.bytes};
}

}  // namespace tarvish::server
