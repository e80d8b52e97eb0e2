#pragma once

// A connection as cpp-httplib reads and writes it, with every wait for the client
// bounded: by the head deadline, by the minimum body rate, and by the time-outs.

#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "http/connection_limits.h"

namespace tarvish::server {

using Clock = std::chrono::steady_clock;

// Waits for the socket; false once the deadline has passed without it being ready.
bool wait_for(int fd, short events, Clock::time_point deadline);

// The numeric host and port of a socket address; left as they are when it has none.
void numeric_address(const sockaddr* address, socklen_t length, std::string& ip, int& port);

// Every wait for the client is bounded: by the head deadline while the request head
// arrives, by the minimum body rate while the body arrives, and by the read and write
// time-outs.
class GuardedStream final : public httplib::Stream {
public:
    GuardedStream(int fd, SSL* ssl, const ConnectionLimits& limits);

    // A new request starts: its head must be complete by the head deadline.
    void begin_head();
    // The head has been read; from now on the body rate counts.
    void begin_body();

    // Between kept-alive requests: true once the next request has begun to arrive.
    bool wait_for_next_request(const std::atomic<bool>& stopping);

    // The TLS handshake of a connection with `ssl`, done by `deadline`.
    bool handshake(Clock::time_point deadline);

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override { return m_fd; }

private:
    // The latest moment the next bytes may arrive.
    Clock::time_point read_deadline() const;
    ssize_t receive(char* into, size_t size);
    ssize_t send_some(const char* data, size_t size, Clock::time_point deadline);

    int m_fd;
    SSL* m_ssl;
    const ConnectionLimits& m_limits;
    std::string m_remote_ip;
    int m_remote_port = 0;
    std::string m_local_ip;
    int m_local_port = 0;

    bool m_in_body = false;
    Clock::time_point m_head_deadline = Clock::now();
    Clock::time_point m_body_start = Clock::now();
    uint64_t m_body_bytes = 0;

    std::array<char, 4096> m_buffer{};
    size_t m_used = 0;
    size_t m_filled = 0;
};

}  // namespace tarvish::server
