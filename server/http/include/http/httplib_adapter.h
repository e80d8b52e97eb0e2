#pragma once

// The one place that reaches into cpp-httplib beyond its public interface. The server
// runs its own accept loop and streams, and hands each request to the library's
// protected Server::process_request, whose signature is that of cpp-httplib 0.11.4
// (Debian 12's libcpp-httplib-dev). Another version of the library stops the build here,
// so that a changed signature is looked at rather than guessed.

#include <httplib.h>

#include <limits>
#include <string_view>

static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
              "the request adapter was written for cpp-httplib 0.11.4");

namespace tarvish::server {

// A cpp-httplib server whose routes answer requests read from streams the listener owns.
class RequestHandler : public httplib::Server {
public:
    // The library sends a content provider's answer only while its own listening socket
    // is set, and stops between two pieces once it is not. This server listens itself, so
    // a value that names no descriptor stands for it; the library closes it only after
    // its own listen, which never runs.
    RequestHandler() { svr_sock_ = std::numeric_limits<int>::max(); }

    // Streamed answers still being sent end at their next piece, cut.
    void stop_streaming() { svr_sock_ = INVALID_SOCKET; }

    // Reads one request from `stream`, answers it through the routes and reports whether
    // the exchange went through; `connection_closed` tells whether the library ended
    // the connection. `body_starts` runs once the head has been read.
    template <class BodyStarts>
    bool serve_one(httplib::Stream& stream, bool last_on_connection, bool& connection_closed,
                   BodyStarts&& body_starts) {
        return process_request(stream, last_on_connection, connection_closed,
                               [&body_starts](httplib::Request&) { body_starts(); });
    }
};

}  // namespace tarvish::server
