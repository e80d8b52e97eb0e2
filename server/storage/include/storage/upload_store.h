#pragma once

// Storage of uploaded files: safe names, atomic no-overwrite placement, and a
// sidecar that keeps the name the client sent.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/unique_fd.h"

namespace tarvish::server {

// Longest stored base name in bytes, before a collision suffix is added, so that
// the suffix and the sidecar extension still fit the file system's 255-byte limit.
inline constexpr size_t kMaxNameBytes = 200;

// Turns a client-supplied file name into one that names a plain entry of the data
// directory: invalid UTF-8 and control characters, "/" and "\" become "_", leading
// dots are dropped, the result is cut to kMaxNameBytes on a character boundary, a
// ".meta.json" ending gets "_" appended (that ending belongs to sidecars; the text
// before it is shortened to keep within kMaxNameBytes), and an empty result becomes
// "upload".
std::string sanitize_file_name(std::string_view original);

// "name.csv" with n = 2 gives "name (2).csv"; n = 0 gives the name unchanged.
std::string numbered_name(std::string_view name, unsigned n);

// One upload being received: a temporary file in the data directory.
struct PendingFile {
    std::string original_name;
    std::string content_type;
    std::string temp_name;
    UniqueFd fd;
    uint64_t bytes = 0;
};

struct StoredFile {
    std::string original_name;
    std::string name;
    uint64_t bytes = 0;
};

class UploadStore {
public:
    // Opens the data directory; the error text explains a failure.
    static Result<UploadStore> open(const std::string& path);

    // Creates a new temporary file (".upload-{random}.tmp") for one part.
    Result<PendingFile> begin(std::string original_name, std::string content_type);
    Result<void> write(PendingFile& file, const char* data, size_t size);
    // Flushes the data, gives it a free name without ever replacing an existing
    // entry, writes the sidecar and flushes the directory.
    Result<StoredFile> commit(PendingFile& file, std::string_view remote_address);
    // Removes the temporary file of an upload that will not be kept.
    void discard(PendingFile& file);

private:
    explicit UploadStore(UniqueFd dir) : m_dir(std::move(dir)) {}

    Result<std::string> place(const std::string& temp_name, const std::string& wanted);
    // 0, or the errno value; EEXIST when the name is taken.
    int place_exact(const std::string& temp_name, const std::string& name);

    UniqueFd m_dir;
};

// The current time in UTC as the sidecars and the ledger's runs record it.
std::string utc_now();

}  // namespace tarvish::server
