#pragma once

// What one connection may cost the server: how long its client may take and how many
// connections and requests it may hold.

#include <chrono>
#include <cstdint>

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

}  // namespace tarvish::server
