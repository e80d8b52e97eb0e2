// The server's accept loop and each connection's run of requests.

#include "http/listener.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/owned_ptr.h"
#include "guarded_stream.h"

namespace tarvish::server {
namespace {

using std::chrono::milliseconds;

// Accepts connections on one listening socket and serves each on a detached thread until a limit,
// an error or a stop ends it. bind prepares the socket and a pipe, serve waits on both, and stop
// writes to the pipe to wake it. m_caps counts the admitted connections, which lets serve wait for
// their threads before it returns. These two thread-local values carry news from the code that
// answers a request back to the connection loop on the same thread.
thread_local bool t_close_after_answer = false;
thread_local int t_last_status = 0;

using SslPtr = openssl::Ssl;

}  // namespace

// Must be called on the thread that serves the connection; on another it would set that thread's
// own flag. It holds for the current request only, as serve_connection clears it before each one.
void close_connection_after_answer() {
    t_close_after_answer = true;
}

void note_answer_status(int status) {
    t_last_status = status;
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
    const OwnedPtr<addrinfo, ::freeaddrinfo> addresses(found);
    UniqueFd socket;
    // Tries the resolved addresses in order and keeps the first that can be both bound and
    // listened on. A candidate that fails is closed when it goes out of scope.
    for (const addrinfo* at = found; at; at = at->ai_next) {
        UniqueFd candidate(
            ::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol));
        if (!candidate) {
            continue;
        }
        // Lets a restarted server take its port again while old connections still sit in
        // TIME_WAIT.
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
    // Asks the socket for its real address: with port 0 the kernel picks a free port, which is
    // known only now.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
    std::string ip;
    int bound_port = 0;
    numeric_address(reinterpret_cast<sockaddr*>(&address), length, ip, bound_port);

    int pipe_fds[2];
    // Non-blocking, so that a write in stop cannot hang on a full pipe.
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return fail(std::string("cannot create a pipe: ") + std::strerror(errno));
    }
    return std::unique_ptr<Listener>(new Listener(std::move(socket), UniqueFd(pipe_fds[0]),
                                                  UniqueFd(pipe_fds[1]), ip, bound_port));
}

void Listener::stop() {
    // The flag is set before the byte is written, so a loop woken by the byte finds it set.
    // Without the byte, serve could sleep in poll until the next connection. The result is ignored
    // because a full pipe is readable anyway.
    m_stopping = true;
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(m_stop_write.get(), &byte, 1);
}

// Returns only when the admitted connections have been released. That wait is essential: their
// detached threads use this object, the handler and the limits by reference.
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
        // A refused connection is closed as client goes out of scope. Only a plain one is told
        // why, since a TLS client has not shaken hands yet and could not read the answer.
        if (!m_caps.admit(ip, limits.max_connections, limits.max_connections_per_client)) {
            if (!tls) {
                refuse_busy(client.get());
            }
            continue;
        }
        // The descriptor moves into the thread, which then owns it. The release must match the
        // admit above, or wait_until_idle would never finish.
        std::thread([this, fd = std::move(client), ip, port, &handler, tls, &limits]() mutable {
            serve_connection(std::move(fd), ip, port, handler, tls, limits);
            m_caps.release(ip);
        }).detach();
    }
    // The order matters: first no new connections, then an end to streaming answers, and only then
    // the wait, which those answers could otherwise hold up.
    m_socket.reset();
    handler.stop_streaming();
    m_caps.wait_until_idle();
}

void Listener::serve_connection(UniqueFd fd, std::string, int, RequestHandler& handler,
                                SSL_CTX* tls, const ConnectionLimits& limits) {
    // Sends small writes at once instead of holding them back to be merged.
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
        // The first request needs no idle wait, as begin_head was already called before the
        // handshake.
        if (served > 0) {
            if (!stream.wait_for_next_request(m_stopping)) {
                break;
            }
            stream.begin_head();
        }
        ++served;
        // Both values are reset so that the previous request's outcome does not decide this one's.
        t_close_after_answer = false;
        t_last_status = 0;
        // Tells the handler that no further request will be read. With a maximum of 3, the third
        // call gets true; a stop makes it true earlier.
        const bool last = served == limits.max_requests_per_connection || m_stopping;
        bool connection_closed = false;
        const bool ok = handler.serve_one(stream, last, connection_closed,
                                          [&stream] { stream.begin_body(); });
        // After an error the request may be partly unread; it must not be read as the next.
        if (!ok || connection_closed || t_close_after_answer || t_last_status >= 400) {
            break;
        }
    }
    // The TLS closing message has to go out before the socket itself is shut down.
    if (ssl) {
        SSL_shutdown(ssl.get());
    }
    ::shutdown(fd.get(), SHUT_RDWR);
}

}  // namespace tarvish::server
