#include "http/listener.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

namespace tarvish::server {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

thread_local bool t_close_after_answer = false;
thread_local int t_last_status = 0;

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

int millis_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60 * 60 * 1000));
}

// Waits for the socket; false once the deadline has passed without it being ready.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const int timeout = millis_until(deadline);
        pollfd item{fd, events, 0};
        const int ready = ::poll(&item, 1, timeout);
        if (ready > 0) {
            return true;
        }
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

// A connection as cpp-httplib reads and writes it. Every wait for the client is bounded:
// by the head deadline while the request head arrives, by the minimum body rate while
// the body arrives, and by the read and write time-outs.
class GuardedStream final : public httplib::Stream {
public:
    GuardedStream(int fd, SSL* ssl, const ConnectionLimits& limits)
        : m_fd(fd), m_ssl(ssl), m_limits(limits) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            numeric_address(reinterpret_cast<sockaddr*>(&address), length, m_remote_ip,
                            m_remote_port);
        }
        length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            numeric_address(reinterpret_cast<sockaddr*>(&address), length, m_local_ip,
                            m_local_port);
        }
    }

    // A new request starts: its head must be complete by the head deadline.
    void begin_head() {
        m_in_body = false;
        m_head_deadline = Clock::now() + m_limits.head_timeout;
    }
    // The head has been read; from now on the body rate counts.
    void begin_body() {
        m_in_body = true;
        m_body_start = Clock::now();
        m_body_bytes = 0;
    }

    // Between kept-alive requests: true once the next request has begun to arrive.
    bool wait_for_next_request(const std::atomic<bool>& stopping) {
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

    bool handshake(Clock::time_point deadline) {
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
                ERR_clear_error();
                return false;
            }
        }
    }

    bool is_readable() const override {
        return m_used < m_filled || (m_ssl && SSL_pending(m_ssl) > 0) ||
               wait_for(m_fd, POLLIN, read_deadline());
    }

    bool is_writable() const override {
        return wait_for(m_fd, POLLOUT, Clock::now() + m_limits.write_timeout);
    }

    ssize_t read(char* ptr, size_t size) override {
        if (size == 0) {
            return 0;
        }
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
        if (m_in_body) {
            m_body_bytes += n;
        }
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        size_t sent = 0;
        while (sent < size) {
            const auto deadline = Clock::now() + m_limits.write_timeout;
            const ssize_t n = send_some(ptr + sent, size - sent, deadline);
            if (n <= 0) {
                return sent > 0 ? static_cast<ssize_t>(sent) : -1;
            }
            sent += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(sent);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = m_remote_ip;
        port = m_remote_port;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = m_local_ip;
        port = m_local_port;
    }
    socket_t socket() const override { return m_fd; }

private:
    // The latest moment the next bytes may arrive.
    Clock::time_point read_deadline() const {
        auto deadline = Clock::now() + m_limits.read_timeout;
        if (!m_in_body) {
            return std::min(deadline, m_head_deadline);
        }
        if (m_limits.min_body_bytes_per_second > 0) {
            const auto earned =
                milliseconds(m_body_bytes * 1000 / m_limits.min_body_bytes_per_second);
            deadline = std::min(deadline, m_body_start + m_limits.head_timeout + earned);
        }
        return deadline;
    }

    ssize_t receive(char* into, size_t size) {
        for (;;) {
            if (m_ssl) {
                size_t got = 0;
                if (SSL_read_ex(m_ssl, into, size, &got) == 1) {
                    return static_cast<ssize_t>(got);
                }
                const int error = SSL_get_error(m_ssl, 0);
                if (error == SSL_ERROR_ZERO_RETURN) {
                    return 0;
                }
                const short events = error == SSL_ERROR_WANT_READ    ? POLLIN
                                     : error == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                                     : 0;
                ERR_clear_error();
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
            if ((errno != EAGAIN && errno != EWOULDBLOCK) ||
                !wait_for(m_fd, POLLIN, read_deadline())) {
                return -1;
            }
        }
    }

    ssize_t send_some(const char* data, size_t size, Clock::time_point deadline) {
        for (;;) {
            if (m_ssl) {
                size_t sent = 0;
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

// Best effort, on a plain connection that is refused before any request is read.
void refuse_busy(int fd) {
    static constexpr std::string_view kBody = "{\"error\":\"too many connections\"}";
    const std::string answer =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(kBody.size()) + "\r\nConnection: close\r\n\r\n" + std::string(kBody);
    [[maybe_unused]] const ssize_t sent =
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

void close_connection_after_answer() {
    t_close_after_answer = true;
}

void note_answer_status(int status) {
    t_last_status = status;
}

Result<SslCtxPtr> make_tls_context(const std::string& cert_file, const std::string& key_file) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        return fail("cannot create a TLS context");
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
        ERR_clear_error();
        return fail("cannot load the TLS certificate or key");
    }
    return ctx;
}

Result<std::unique_ptr<Listener>> Listener::bind(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) {
        return fail("cannot resolve " + host);
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
    UniqueFd socket;
    for (const addrinfo* at = found; at; at = at->ai_next) {
        UniqueFd candidate(
            ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol));
        if (!candidate) {
            continue;
        }
        const int yes = 1;
        ::setsockopt(candidate.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(candidate.get(), at->ai_addr, at->ai_addrlen) == 0 &&
            ::listen(candidate.get(), 128) == 0) {
            socket = std::move(candidate);
            break;
        }
    }
    if (!socket) {
        return fail("cannot listen on " + host + ":" + service);
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
    std::string ip;
    int bound_port = 0;
    numeric_address(reinterpret_cast<sockaddr*>(&address), length, ip, bound_port);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return fail(std::string("cannot create a pipe: ") + std::strerror(errno));
    }
    return std::unique_ptr<Listener>(new Listener(std::move(socket), UniqueFd(pipe_fds[0]),
                                                  UniqueFd(pipe_fds[1]), ip, bound_port));
}

void Listener::stop() {
    m_stopping = true;
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(m_stop_write.get(), &byte, 1);
}

void Listener::serve(RequestHandler& handler, SSL_CTX* tls, const ConnectionLimits& limits) {
    while (!m_stopping) {
        pollfd items[2] = {{m_socket.get(), POLLIN, 0}, {m_stop_read.get(), POLLIN, 0}};
        if (::poll(items, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (m_stopping || (items[1].revents & POLLIN)) {
            break;
        }
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        UniqueFd client(::accept4(m_socket.get(), reinterpret_cast<sockaddr*>(&address), &length,
                                  SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!client) {
            // Out of descriptors or a connection reset before it was taken: pause a little
            // so a persistent failure does not spin.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(milliseconds(50));
            }
            continue;
        }
        std::string ip;
        int port = 0;
        numeric_address(reinterpret_cast<sockaddr*>(&address), length, ip, port);
        {
            std::lock_guard lock(m_mutex);
            unsigned& mine = m_per_client[ip];
            if (m_connections >= limits.max_connections ||
                mine >= limits.max_connections_per_client) {
                if (mine == 0) {
                    m_per_client.erase(ip);
                }
                if (!tls) {
                    refuse_busy(client.get());
                }
                continue;
            }
            ++mine;
            ++m_connections;
        }
        std::thread([this, fd = std::move(client), ip, port, &handler, tls, &limits]() mutable {
            serve_connection(std::move(fd), ip, port, handler, tls, limits);
            std::lock_guard lock(m_mutex);
            if (--m_per_client[ip] == 0) {
                m_per_client.erase(ip);
            }
            if (--m_connections == 0) {
                m_idle.notify_all();
            }
        }).detach();
    }
    m_socket.reset();
    handler.stop_streaming();
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_connections == 0; });
}

void Listener::serve_connection(UniqueFd fd, std::string, int, RequestHandler& handler,
                                SSL_CTX* tls, const ConnectionLimits& limits) {
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SslPtr ssl;
    if (tls) {
        ssl.reset(SSL_new(tls));
        if (!ssl || SSL_set_fd(ssl.get(), fd.get()) != 1) {
            return;
        }
    }
    GuardedStream stream(fd.get(), ssl.get(), limits);
    stream.begin_head();
    if (ssl && !stream.handshake(Clock::now() + limits.head_timeout)) {
        return;
    }
    for (unsigned served = 0; served < limits.max_requests_per_connection && !m_stopping;) {
        if (served > 0) {
            if (!stream.wait_for_next_request(m_stopping)) {
                break;
            }
            stream.begin_head();
        }
        ++served;
        t_close_after_answer = false;
        t_last_status = 0;
        const bool last = served == limits.max_requests_per_connection || m_stopping;
        bool connection_closed = false;
        const bool ok = handler.serve_one(stream, last, connection_closed,
                                          [&stream] { stream.begin_body(); });
        // After an error the request may be partly unread; it must not be read as the next.
        if (!ok || connection_closed || t_close_after_answer || t_last_status >= 400) {
            break;
        }
    }
    if (ssl) {
        SSL_shutdown(ssl.get());
    }
    ::shutdown(fd.get(), SHUT_RDWR);
}

}  // namespace tarvish::server
