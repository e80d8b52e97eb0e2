// The connection stream that bounds every wait for the client: head deadline, minimum
// body rate, read and write time-outs, over plain TCP or TLS.

#include "guarded_stream.h"

#include <netdb.h>
#include <openssl/err.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarvish::server {
namespace {

using std::chrono::milliseconds;

// Carries a connection's bytes over TCP or TLS and puts a deadline on each wait. begin_head() and
// begin_body() switch the phase, from which read_deadline() picks the bound; read() serves from a
// small buffer that receive() refills, and write() loops over send_some(). Both try the socket or
// OpenSSL first and go to wait_for() only when told to wait, so the descriptor must be
// non-blocking for the deadlines to hold.
int millis_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    // A passed deadline must give 0, because poll() takes a negative time-out as no limit. The
    // upper bound keeps the value within int and ends longer waits after an hour.
    return static_cast<int>(std::clamp<long long>(left, 0, 60 * 60 * 1000));
}

}  // namespace

bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const int timeout = millis_until(deadline);
        pollfd item{fd, events, 0};
        const int ready = ::poll(&item, 1, timeout);
        // Also true for a hang-up or socket error, which poll() reports unasked; the read or write
        // that follows then meets it.
        if (ready > 0) {
            return true;
        }
        // After a signal the time left is worked out afresh, so interruptions do not stretch the
        // wait.
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

void numeric_address(const sockaddr* address, socklen_t length, std::string& ip, int& port) {
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    if (::getnameinfo(address, length, host, sizeof host, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host;
        port = std::atoi(service);
    }
}

// The limits are kept by reference and must outlive the stream. The addresses are looked up once,
// so the getters still answer after the peer has gone.
GuardedStream::GuardedStream(int fd, SSL* ssl, const ConnectionLimits& limits)
    : m_fd(fd), m_ssl(ssl), m_limits(limits) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        numeric_address(reinterpret_cast<sockaddr*>(&address), length, m_remote_ip, m_remote_port);
    }
    // getpeername() overwrote the length with the size of the address it found.
    length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        numeric_address(reinterpret_cast<sockaddr*>(&address), length, m_local_ip, m_local_port);
    }
}

void GuardedStream::begin_head() {
    m_in_body = false;
    m_head_deadline = Clock::now() + m_limits.head_timeout;
}

void GuardedStream::begin_body() {
    m_in_body = true;
    m_body_start = Clock::now();
    m_body_bytes = 0;
}

bool GuardedStream::wait_for_next_request(const std::atomic<bool>& stopping) {
    // The last read may have brought in the start of the next request. poll() cannot see bytes
    // held in this buffer or inside OpenSSL, so waiting on the socket could time out with a
    // request at hand.
    if (m_used < m_filled || (m_ssl && SSL_pending(m_ssl) > 0)) {
        return true;
    }
    const auto deadline = Clock::now() + m_limits.keep_alive_timeout;
    while (!stopping) {
        // Short slices, so a stopping server does not wait for idle clients.
        const auto slice = std::min(deadline, Clock::now() + milliseconds(100));
        if (wait_for(m_fd, POLLIN, slice)) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
    }
    return false;
}

bool GuardedStream::handshake(Clock::time_point deadline) {
    for (;;) {
        const int result = SSL_accept(m_ssl);
        if (result == 1) {
            return true;
        }
        const int error = SSL_get_error(m_ssl, result);
        if (error == SSL_ERROR_WANT_READ) {
            if (!wait_for(m_fd, POLLIN, deadline)) {
                return false;
            }
        } else if (error == SSL_ERROR_WANT_WRITE) {
            if (!wait_for(m_fd, POLLOUT, deadline)) {
                return false;
            }
        } else {
            // Errors left in the thread's queue would mislead SSL_get_error() on a later call,
            // even for another connection.
            ERR_clear_error();
            return false;
        }
    }
}

bool GuardedStream::is_readable() const {
    return m_used < m_filled || (m_ssl && SSL_pending(m_ssl) > 0) ||
           wait_for(m_fd, POLLIN, read_deadline());
}

bool GuardedStream::is_writable() const {
    return wait_for(m_fd, POLLOUT, Clock::now() + m_limits.write_timeout);
}

ssize_t GuardedStream::read(char* ptr, size_t size) {
    if (size == 0) {
        return 0;
    }
    // Refilled only once empty, so bytes beyond what the caller asked for stay for the next read,
    // across requests too.
    if (m_used == m_filled) {
        m_used = 0;
        m_filled = 0;
        const ssize_t got = receive(m_buffer.data(), m_buffer.size());
        if (got <= 0) {
            return got;
        }
        m_filled = static_cast<size_t>(got);
    }
    const size_t n = std::min(size, m_filled - m_used);
    std::memcpy(ptr, m_buffer.data() + m_used, n);
    m_used += n;
    // Counted when handed out, not on arrival: body bytes that came in along with the head still
    // count towards the rate.
    if (m_in_body) {
        m_body_bytes += n;
    }
    return static_cast<ssize_t>(n);
}

ssize_t GuardedStream::write(const char* ptr, size_t size) {
    size_t sent = 0;
    while (sent < size) {
        // Renewed for each piece, so write_timeout limits a stall and not the whole answer.
        const auto deadline = Clock::now() + m_limits.write_timeout;
        const ssize_t n = send_some(ptr + sent, size - sent, deadline);
        if (n <= 0) {
            // A failure after some bytes went out is reported as a short count, and -1 only when
            // nothing was sent.
            return sent > 0 ? static_cast<ssize_t>(sent) : -1;
        }
        sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(sent);
}

void GuardedStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    ip = m_remote_ip;
    port = m_remote_port;
}

void GuardedStream::get_local_ip_and_port(std::string& ip, int& port) const {
    ip = m_local_ip;
    port = m_local_port;
}

Clock::time_point GuardedStream::read_deadline() const {
    auto deadline = Clock::now() + m_limits.read_timeout;
    if (!m_in_body) {
        return std::min(deadline, m_head_deadline);
    }
    if (m_limits.min_body_bytes_per_second > 0) {
        // With the defaults, 10240 body bytes earn 10 s, which puts this bound 20 s after the
        // body's start; read_timeout from now still applies if it is sooner. A rate of 0 switches
        // the bound off and must not reach the division.
        const auto earned = milliseconds(m_body_bytes * 1000 / m_limits.min_body_bytes_per_second);
        deadline = std::min(deadline, m_body_start + m_limits.head_timeout + earned);
    }
    return deadline;
}

ssize_t GuardedStream::receive(char* into, size_t size) {
    for (;;) {
        if (m_ssl) {
            size_t got = 0;
            if (SSL_read_ex(m_ssl, into, size, &got) == 1) {
                return static_cast<ssize_t>(got);
            }
            const int error = SSL_get_error(m_ssl, 0);
            // The peer closed TLS properly, which the caller sees as end of stream.
            if (error == SSL_ERROR_ZERO_RETURN) {
                return 0;
            }
            // A TLS read may have to write first, and a write to read, so the poll follows what
            // OpenSSL asks for and not the direction of the call.
            const short events = error == SSL_ERROR_WANT_READ    ? POLLIN
                                 : error == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                                 : 0;
            ERR_clear_error();
            // Worked out anew each round: a trickle of partial records renews read_timeout, but
            // not the head deadline or the body's allowance.
            if (events == 0 || !wait_for(m_fd, events, read_deadline())) {
                return -1;
            }
            continue;
        }
        const ssize_t got = ::recv(m_fd, into, size, 0);
        if (got >= 0) {
            return got;
        }
        if (errno == EINTR) {
            continue;
        }
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_for(m_fd, POLLIN, read_deadline())) {
            return -1;
        }
    }
}

ssize_t GuardedStream::send_some(const char* data, size_t size, Clock::time_point deadline) {
    for (;;) {
        if (m_ssl) {
            size_t sent = 0;
            // OpenSSL wants an unfinished write repeated with the same arguments, which the loop
            // does.
            if (SSL_write_ex(m_ssl, data, size, &sent) == 1) {
                return static_cast<ssize_t>(sent);
            }
            const int error = SSL_get_error(m_ssl, 0);
            const short events = error == SSL_ERROR_WANT_READ    ? POLLIN
                                 : error == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                                 : 0;
            ERR_clear_error();
            if (events == 0 || !wait_for(m_fd, events, deadline)) {
                return -1;
            }
            continue;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would by
        // default end the process.
        const ssize_t sent = ::send(m_fd, data, size, MSG_NOSIGNAL);
        if (sent >= 0) {
            return sent;
        }
        if (errno == EINTR) {
            continue;
        }
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_for(m_fd, POLLOUT, deadline)) {
            return -1;
        }
    }
}

}  // namespace tarvish::server
