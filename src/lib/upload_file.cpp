// The `upload_file` command: one file bound from a page's call, then posted to the
// window's Upload server.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/args.h"
#include "core/multipart.h"
#include "core/status_phrase.h"
#include "core/text_encoding.h"
#include "core/try.h"
#include "core/utf8.h"
#include "lib/app.h"
#include "lib/upload.h"
#include "net/http.h"

namespace tarvish::app {

namespace {

constexpr std::string_view kCommand = "upload_file";

// An error answer's body only explains the status, so a server that sends an endless or
// stalled one is not waited for: this much of it, this long after the head, is enough.
constexpr size_t kErrorBodyLimit = 64 * 1024;
constexpr std::chrono::milliseconds kErrorBodyWait{5'000};

// The text of a body whose reading stopped part way, marked as cut; a character cut in
// two where the reading stopped is left out.
std::string cut_text(const std::vector<uint8_t>& body) {
    size_t end = body.size();
    size_t start = end;
    while (start > 0 && end - start < 3 && (body[start - 1] & 0xC0) == 0x80) {
        --start;
    }
    if (start > 0 && body[start - 1] >= 0xC0) {
        const uint8_t lead = body[start - 1];
        const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (end - (start - 1) < length) {
            end = start - 1;
        }
    }
    return decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(body.data()), end)) +
           "\u2026";
}

// Data holding the delimiter would end the part early, and the server would store a cut
// file and answer success.
Result<void> check_body(const Upload& upload) {
    if (multipart::holds_delimiter(upload.bytes())) {
        return fail("Upload failed: the file contains the multipart boundary");
    }
    return {};
}

}  // namespace

Result<Upload> bind_upload(const CallArgs& args, const std::string& server_url_of_window) {
    const ArgumentObject object(args);
    Upload upload;
    upload.server_url = TARVISH_TRY(bind_text(object, kCommand, "serverUrl"));
    upload.filename = TARVISH_TRY(bind_text(object, kCommand, "filename"));
    // A page of a Provider window may only send to the server the window was opened for,
    // so that a script on the provider's site cannot send the user's files elsewhere.
    // Checked before the data are bound, which may take long for a large file.
    if (upload.server_url != server_url_of_window) {
        return fail("Upload failed: server URL does not match the one this window was opened with");
    }
    // The file's bytes stay where they are: the page's bytes as mapped, or the array
    // parsed once into the upload's own buffer, which a move keeps in place.
    upload.data = TARVISH_TRY(bind_bytes_view(object, kCommand, "data", upload.owned));
    // The encoding the page read the file in, so that the run compares its text with a
    // download's as the page read it. Optional: a file without it is read by its bytes.
    if (object.find("charset") != nullptr) {
        upload.declared = encoding_of_label(TARVISH_TRY(bind_text(object, kCommand, "charset")));
    }
    TARVISH_TRY(check_body(upload));
    return upload;
}

Result<Upload> upload_of_bytes(std::string server_url, std::string filename,
                               std::vector<uint8_t> bytes) {
    Upload upload;
    upload.server_url = std::move(server_url);
    upload.filename = std::move(filename);
    upload.owned = std::move(bytes);
    upload.data =
        std::string_view(reinterpret_cast<const char*>(upload.owned.data()), upload.owned.size());
    TARVISH_TRY(check_body(upload));
    return upload;
}

Result<std::string> send_upload(const Upload& upload, const UploadObserver& observer) {
    // The body goes out as the part's head, the file's bytes where they already are and
    // the closing boundary, without joining them into one more copy of the file.
    const std::string prefix = multipart::body_prefix(upload.filename);
    net::Request request;
    request.method = "POST";
    request.url = upload.server_url + "/upload";
    request.headers.push_back({"Content-Type", std::string(multipart::kContentType)});
    request.body_pieces = {prefix, upload.data, multipart::body_suffix()};
    request.on_upload_progress = observer.progress;
    request.on_failure_cause = observer.failure_cause;
    // A redirect that turns the POST into a GET would leave the file behind while the
    // landing page's answer looked like success.
    request.follow_redirect_to_get = false;
    request.error_body_limit = kErrorBodyLimit;
    request.error_body_wait = kErrorBodyWait;
    auto response = net::send(std::move(request));
    if (!response) {
        return fail("Upload failed: " + response.error());
    }
    if (response->redirect_not_followed) {
        return fail("Upload failed (" + status_text(response->status) +
                    "): the server redirected the upload");
    }
    std::string text = response->body_error ? std::string()
                       : response->body_cut ? cut_text(response->body)
                                            : response->text();
    if (response->status >= 200 && response->status <= 299) {
        return text;
    }
    return fail("Upload failed (" + status_text(response->status) + "): " + text);
}

Result<std::string> upload_file(const CallArgs& args, const std::string& server_url_of_window,
                                const UploadObserver& observer) {
    const Upload upload = TARVISH_TRY(bind_upload(args, server_url_of_window));
    return send_upload(upload, observer);
}

}  // namespace tarvish::app
