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
#include "http/httplib_adapter.h"
#include "http/tls_context.h"

namespace tarvish::server {

struct ConnectionLimits {
    // Time from the connection's first wait (or a kept-alive request's first byte) until
    // the whole request head has arrived.
    std::chrono::milliseconds head_timeout{10000};
    // After a grace of head_timeout, the body must keep arriving at this average rate.
    uint64_t min_body_bytes_per_second = 1024;
    unsigned max_connections_per_client = 16;
    unsigned max_connections = 256;
    std::chrono::milliseconds read_timeout{5000};
    std::chrono::milliseconds write_timeout{5000};
    std::chrono::milliseconds keep_alive_timeout{5000};
    unsigned max_requests_per_connection = 100;
};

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
