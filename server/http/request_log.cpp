// The request log: one printable line per answered request on standard error.

#include "request_log.h"

#include <cstdio>
#include <optional>

#include "core/text.h"
#include "http/listener.h"

namespace tarvish::server {
namespace {

thread_local std::optional<uint64_t> t_body_bytes;

}  // namespace

std::string printable(std::string_view text) {
    return percent_encode(text, [](unsigned char c) { return c > 0x20 && c < 0x7F && c != '%'; });
}

void note_body_bytes(uint64_t bytes) {
    t_body_bytes = bytes;
}

void forget_body_bytes() {
    t_body_bytes.reset();
}

void log_request(const httplib::Request& req, const httplib::Response& res) {
    std::string in = "-";
    if (req.has_header("Content-Length")) {
        in = printable(req.get_header_value("Content-Length"));
    } else if (t_body_bytes) {
        in = std::to_string(*t_body_bytes);
    }
    forget_body_bytes();
    note_answer_status(res.status);
    // A streamed answer's size is not known here: its route names a cut or a client gone.
    const std::string out = res.get_header_value("Transfer-Encoding") == "chunked"
                                ? "chunked"
                                : std::to_string(res.body.size());
    const std::string line = printable(req.remote_addr) + " " + printable(req.method) + " " +
                             printable(req.path) + " " + std::to_string(res.status) + " in=" + in +
                             " out=" + out + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tarvish::server
