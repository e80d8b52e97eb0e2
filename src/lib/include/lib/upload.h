#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/args.h"
#include "core/result.h"
#include "core/text_encoding.h"

namespace tarvish::app {

// One file on its way to an Upload server, bound from a page's call or taken from a
// download. Move-only: `data` may point into `owned`, whose buffer a move keeps.
struct Upload {
    std::string server_url;
    std::string filename;
    std::string_view data;       // the file's bytes: in the call's payload, or in `owned`
    std::vector<uint8_t> owned;  // the bytes when the upload holds them itself
    // The charset a download's site or a page named, by which its text is compared with others.
    std::optional<TextEncoding> declared;

    Upload() = default;
    Upload(Upload&&) = default;
    Upload& operator=(Upload&&) = default;
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;

    std::span<const uint8_t> bytes() const {
        return {reinterpret_cast<const uint8_t*>(data.data()), data.size()};
    }
};

// What sending an upload reports while it runs (worker thread): the request body's
// progress, and why the request got no answer when the HTTP client can tell it plainly.
struct UploadObserver {
    std::function<void(uint64_t sent, uint64_t total)> progress;
    std::function<void(const std::string& cause)> failure_cause;
};

// Worker thread: an upload_file call's arguments as an upload. A call naming another
// server than `server_url_of_window` is refused before its data are bound. The upload
// points into `args`, which must outlive it.
Result<Upload> bind_upload(const CallArgs& args, const std::string& server_url_of_window);

// A file the program holds itself, for example a taken download, as an upload.
Result<Upload> upload_of_bytes(std::string server_url, std::string filename,
                               std::vector<uint8_t> bytes);

// Worker thread: posts the upload to its server; the server's answer text, or why the
// upload failed in the person's words.
Result<std::string> send_upload(const Upload& upload, const UploadObserver& observer = {});

}  // namespace tarvish::app
