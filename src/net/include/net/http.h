#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace tarvish::net {

// Call once in main() before any thread starts.
void global_init();

struct Header {
    std::string name;   // as received
    std::string value;  // raw bytes as received, surrounding blanks removed
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    std::vector<uint8_t> body;  // moved in; sent whole with content-length
    // When not empty, the body is these pieces one after the other instead of `body`,
    // sent as they are without joining them into one buffer. The caller keeps their
    // bytes alive until send() returns.
    std::vector<std::string_view> body_pieces;

    // Called on the sending thread as the body goes out: when the count changed, at most
    // every 50 ms, and once more with sent == total when every byte is handed over.
    std::function<void(uint64_t sent, uint64_t total)> on_upload_progress;
    // Resolving, connecting, a proxy tunnel and the TLS handshake together may take this
    // long before the request fails with "error sending request".
    std::chrono::milliseconds connect_limit{30'000};
    // Once connected, the request fails with "error sending request" when no byte moves
    // in either direction for this long. There is no limit on the total time.
    std::chrono::milliseconds stall_limit{60'000};
    // Whether a 301, 302 or 303 that would turn the request into a GET without its body
    // is followed. When not, that redirect answer is the final one.
    bool follow_redirect_to_get = true;
    // Whether the body of an answer outside 200 to 299 is read. When not, the exchange
    // ends at the answer's head and the body stays empty.
    bool read_error_body = true;
    // When read, the body of an answer outside 200 to 299 is read up to this many bytes,
    // and for this long after the answer's head; the exchange ends at whichever comes
    // first, with the body as far as it came and `body_cut` set.
    std::optional<size_t> error_body_limit;
    std::optional<std::chrono::milliseconds> error_body_wait;
    // Called when the request fails without an answer and the failure has a cause a
    // person can act on (see failure_cause); the error text itself stays as it is.
    std::function<void(const std::string& cause)> on_failure_cause;
};

struct Response {
    int status = 0;
    std::string url;  // final URL after redirects, WHATWG-serialized
    std::vector<Header> headers;
    std::vector<uint8_t> body;
    // Set when the body broke off or could not be read:
    // "request or response body error for url ({url})".
    std::optional<std::string> body_error;
    // Set when reading the body stopped at the request's error body limit or wait.
    bool body_cut = false;
    // Set when the answer is a redirect the request asked not to follow.
    bool redirect_not_followed = false;

    // Value of the first header with this name (case-insensitive), raw bytes.
    std::optional<std::string_view> first_header(std::string_view name) const;
    // Body decoded as UTF-8 with U+FFFD for each malformed sequence.
    std::string text() const;
};

// One request with a fresh client: our own redirect loop, HTTP/1.1 only, compiled-in
// roots, proxies from the environment per hop. Errors are one line, e.g.
// "error sending request for url (http://127.0.0.1:9/upload)" or "builder error".
// A URL with a user name or password is refused before anything is sent unless it is
// https or names this computer: "credentials in the server URL are sent only over
// https or to this computer".
Result<Response> send(Request request);

// Why a connection failed, in words a person understands, for the libcurl result `code`
// (a CURLcode) and the system error behind it; empty when the code says nothing more
// than the error text. `host` is the server's host, `where` its host and port.
std::string failure_cause(int code, int os_errno, std::string_view host, std::string_view where);

}  // namespace tarvish::net
