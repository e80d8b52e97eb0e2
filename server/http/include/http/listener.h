#pragma once

// The server's own accept loop in front of cpp-httplib's request handling. It sees each
// client's address before a byte is parsed, so it can cap connections per client, and
// it reads through a stream that enforces a deadline for the request head and a
// minimum rate for the body, so slow clients cannot hold the server.

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"
#include "core/unique_fd.h"
#include "http/connection_caps.h"
#include "http/connection_limits.h"
#include "http/httplib_adapter.h"
#include "http/tls_context.h"

namespace tarvish::server {

// Set by a handler that stops reading a request body early: the connection is closed
// after the answer, so the unread rest is never taken for a next request.
void close_connection_after_answer();
// Called by the request logger with each answer's status; an error answer ends the
// connection too.
void note_answer_status(int status);

class Listener {
public:
    // Binds host:port (port 0 picks a free port).
    static Result<std::unique_ptr<Listener>> bind(const std::string& host, int port);

    int port() const { return m_port; }
    // The numeric address bound to.
    const std::string& address() const { return m_address; }

    // Accepts and serves connections until stop(); returns once every connection has ended.
    void serve(RequestHandler& handler, SSL_CTX* tls, const ConnectionLimits& limits);
    // Safe from any thread, also before serve() starts.
    void stop();

private:
    Listener(UniqueFd socket, UniqueFd stop_read, UniqueFd stop_write, std::string address,
             int port)
        : m_socket(std::move(socket)),
          m_stop_read(std::move(stop_read)),
          m_stop_write(std::move(stop_write)),
          m_address(std::move(address)),
          m_port(port) {}

    void serve_connection(UniqueFd fd, std::string remote_ip, int remote_port,
                          RequestHandler& handler, SSL_CTX* tls, const ConnectionLimits& limits);

    UniqueFd m_socket;
    UniqueFd m_stop_read;
    UniqueFd m_stop_write;
    std::string m_address;
    int m_port = 0;
    std::atomic<bool> m_stopping = false;
    ConnectionCaps m_caps;
};

}  // namespace tarvish::server
