// The plain cause of a connection failure, told beside the client's one-line error.

#include <curl/curl.h>

#include <cerrno>
#include <string>

#include "net/http.h"

namespace tarvish::net {

std::string failure_cause(int code, int os_errno, std::string_view host, std::string_view where) {
    switch (code) {
        case CURLE_PEER_FAILED_VERIFICATION:
            return "the server's certificate is not trusted; the application trusts public "
                   "certificate authorities only";
        case CURLE_COULDNT_RESOLVE_HOST:
            return "the host name " + std::string(host) + " could not be found";
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "the proxy's host name could not be found";
        case CURLE_COULDNT_CONNECT:
            if (os_errno == ECONNREFUSED) {
                return "the connection to " + std::string(where) + " was refused";
            }
            return "the server at " + std::string(where) + " could not be reached";
        default:
            return {};
    }
}

}  // namespace tarvish::net
