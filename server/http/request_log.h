#pragma once

// The request log: one line per answered request on standard error, with every field
// kept printable.

#include <httplib.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvish::server {

// `text` on one line and free of terminal escapes: bytes outside printable ASCII, and
// "%", as "%XX".
std::string printable(std::string_view text);

// The body bytes the upload handler counted on this worker thread, logged for a request
// that announces no Content-Length; forgotten when the next request starts.
void note_body_bytes(uint64_t bytes);
void forget_body_bytes();

// The logger of the request handler.
void log_request(const httplib::Request& req, const httplib::Response& res);

}  // namespace tarvish::server
