#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/args.h"
#include "core/multipart.h"
#include "core/status_phrase.h"
#include "lib/app.h"
#include "lib/pattern_records.h"
#include "net/http.h"

namespace tarvish::app {

namespace {

constexpr std::string_view kCommand = "upload_file";

}  // namespace

Result<std::string> upload_file(const CallArgs& args, const std::string& window_label) {
    const ArgumentObject object(args);
    auto server_url = bind_text(object, kCommand, "serverUrl");
    if (!server_url) {
        return fail(std::move(server_url.error()));
    }
    auto filename = bind_text(object, kCommand, "filename");
    if (!filename) {
        return fail(std::move(filename.error()));
    }

    // The file's bytes are parsed straight into the body, between the part's head and
    // the closing boundary, so the body is the only copy of the file.
    const std::string prefix = multipart::body_prefix(*filename);
    const std::string_view suffix = multipart::body_suffix();
    std::vector<uint8_t> body;
    body.reserve(prefix.size());
    body.insert(body.end(), prefix.begin(), prefix.end());
    if (auto status = bind_bytes_into(object, kCommand, "data", body, suffix.size()); !status) {
        return fail(std::move(status.error()));
    }
    // Data holding the delimiter would end the part early, and the server would store
    // a cut file and answer success.
    if (multipart::holds_delimiter(std::span(body).subspan(prefix.size()))) {
        return fail("Upload failed: the file contains the multipart boundary");
    }
    body.insert(body.end(), suffix.begin(), suffix.end());

    // A page of a Provider window may only send to the server the window was opened for,
    // so that a script on the provider's site cannot send the user's files elsewhere.
    if (auto record = find_patterns(window_label); record && record->server_url != *server_url) {
        return fail("Upload failed: server URL does not match the one this window was opened with");
    }

    net::Request request;
    request.method = "POST";
    request.url = *server_url + "/upload";
    request.headers.push_back({"Content-Type", std::string(multipart::kContentType)});
    request.body = std::move(body);
    // A redirect that turns the POST into a GET would leave the file behind while the
    // landing page's answer looked like success.
    request.follow_redirect_to_get = false;
    auto response = net::send(std::move(request));
    if (!response) {
        return fail("Upload failed: " + response.error());
    }
    if (response->redirect_not_followed) {
        return fail("Upload failed (" + status_text(response->status) +
                    "): the server redirected the upload");
    }
    std::string text = response->body_error ? std::string() : response->text();
    if (response->status >= 200 && response->status <= 299) {
        return text;
    }
    return fail("Upload failed (" + status_text(response->status) + "): " + text);
}

}  // namespace tarvish::app
