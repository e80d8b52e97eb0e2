/*
 * Runs a loopback HTTP server on its own accept thread, with one worker thread per connection that
 * reads one request, records it, answers and closes the socket. Control goes from start to
 * accept_loop to serve, which pulls bytes through read_more and hands the parsed request to either
 * the plain or the streaming handler. The recorded requests are shared between the workers and the
 * test and are guarded by m_mutex. Stopping works through the wake pipe: the destructor writes one
 * byte that nobody reads, so the pipe stays readable and ends each poll that watches it.
 */
#include "support/raw_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <thread>

namespace tarvish::test {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    // The sizes are compared first because this form of std::equal reads as many characters from b
    // as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values, which a plain char can hold, hence the
               // casts.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // With MSG_NOSIGNAL a peer that has closed gives an error here instead of a SIGPIPE that
        // would end the test process.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        // send may take only part of the data, so the loop goes on with the rest.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Waits until `fd` is readable; false when the server stops first.
bool wait_readable(int fd, int wake_fd, int timeout_ms) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is simply repeated.
    while (::poll(fds, 2, timeout_ms) < 0) {
    }
    // The wake pipe wins even when fd is readable too, so a stopping server reads no further. An
    // expired timeout would also return true, but the callers pass -1 and wait without limit.
    return fds[1].revents == 0;
}

}  // namespace

// The pointer leads into this request's own header list, so it is valid only while the request
// lives and its headers stay unchanged.
const std::string* RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
            return &value;
        }
    }
    return nullptr;
}

bool Connection::write(std::string_view data) {
    return write_all(m_fd, data);
}

bool Connection::pause(std::chrono::milliseconds duration) {
    // The wake pipe becomes readable when the server stops; nothing else is watched.
    pollfd fd{m_wake_fd, POLLIN, 0};
    // poll returns 0 only when the whole time has passed without the wake pipe becoming readable.
    return ::poll(&fd, 1, static_cast<int>(duration.count())) == 0;
}

bool RawHttpServer::limit_receive_buffer() const {
    // A paced reader keeps the kernel from buffering much of the body on its behalf, so
    // the sender sees the pace.
    if (m_pace.interval.count() == 0) {
        return true;
    }
    int size = static_cast<int>(m_pace.bytes);
    // Accepted sockets take over the buffer size of the listening socket, so it is set once here,
    // before listen.
    return ::setsockopt(m_listen_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0;
}

bool RawHttpServer::read_more(int fd, std::string& buffer, size_t limit) const {
    if (!wait_readable(fd, m_wake_pipe[0], -1)) {
        return false;
    }
    // Takes what is there, up to the limit, without waiting for more.
    size_t taken = 0;
    char chunk[65536];
    while (taken < limit) {
        // The first recv may block, but wait_readable has just reported data or an end of stream.
        // Later ones use MSG_DONTWAIT, so the loop ends once the socket is empty.
        ssize_t n =
            ::recv(fd, chunk, std::min(limit - taken, sizeof chunk), taken == 0 ? 0 : MSG_DONTWAIT);
        if (n <= 0) {
            // An end of stream after some bytes still counts as success; the next call then gets
            // nothing and returns false.
            return taken > 0;
        }
        buffer.append(chunk, static_cast<size_t>(n));
        taken += static_cast<size_t>(n);
    }
    return true;
}

RawHttpServer::RawHttpServer(Handler handler) : m_handler(std::move(handler)) {
    start();
}

RawHttpServer::RawHttpServer(StreamHandler handler, ReadPace pace)
    : m_stream_handler(std::move(handler)), m_pace(pace) {
    start();
}

void RawHttpServer::start() {
    m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    address.sin_port = 0;
    if (m_listen_fd < 0 ||
        ::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        !limit_receive_buffer() || ::listen(m_listen_fd, 64) != 0 ||
        ::pipe2(m_wake_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot start the test HTTP server");
    }
    socklen_t length = sizeof address;
    ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // The thread starts last, since accept_loop uses the listening socket and the wake pipe at
    // once.
    m_thread = std::thread([this] { accept_loop(); });
}

RawHttpServer::~RawHttpServer() {
    (void)::write(m_wake_pipe[1], "x", 1);
    // accept_loop joins its workers before it returns, so after this join no thread uses the
    // descriptors or the records any more. A handler that is still running holds up the destructor
    // until it returns.
    m_thread.join();
    ::close(m_listen_fd);
    ::close(m_wake_pipe[0]);
    ::close(m_wake_pipe[1]);
}

std::string RawHttpServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(m_port);
}

std::vector<RecordedRequest> RawHttpServer::requests() const {
    std::lock_guard lock(m_mutex);
    // Returns a copy made under the lock, so later requests don't change what the caller holds.
    return m_requests;
}

size_t RawHttpServer::request_count() const {
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

bool RawHttpServer::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (request_count() >= count) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the deadline catches a request recorded during the final sleep, and
    // makes a zero timeout a plain check.
    return request_count() >= count;
}

void RawHttpServer::accept_loop() {
    std::vector<std::thread> workers;
    for (;;) {
        pollfd fds[2] = {{m_listen_fd, POLLIN, 0}, {m_wake_pipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            continue;
        }
        // Checked before accepting, so connections still queued when the server stops are not
        // served.
        if (fds[1].revents != 0) {
            break;
        }
        int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            workers.emplace_back([this, fd] { serve(fd); });
        }
    }
    for (auto& worker : workers) {
        worker.join();
    }
}

void RawHttpServer::serve(int fd) {
    // One request per connection; the answer closes it.
    std::string buffer;
    size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!read_more(fd, buffer, 65536)) {
            ::close(fd);
            return;
        }
    }
    RecordedRequest request;
    // This view points into buffer, which later reads may reallocate. The parts that are kept are
    // therefore copied into strings, and head is not used once body reading begins.
    std::string_view head(buffer.data(), head_end);
    size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    size_t first_space = request_line.find(' ');
    size_t second_space = request_line.find(' ', first_space + 1);
    request.method = std::string(request_line.substr(0, first_space));
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
    // position 4, "/a".
    request.target =
        std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
    // A request line without headers has no line end inside head; position then equals the head's
    // size and the loop is skipped.
    size_t position = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (position < head.size()) {
        size_t end = head.find("\r\n", position);
        if (end == std::string_view::npos) {
            end = head.size();
        }
        std::string_view line = head.substr(position, end - position);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
                value.remove_prefix(1);
            }
            request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        position = end + 2;
    }
    size_t body_start = head_end + 4;
    if (const std::string* length = request.header("content-length")) {
        size_t wanted = std::stoull(*length);
        while (buffer.size() - body_start < wanted) {
            // The pause comes before each read, the first included. Body bytes that arrived
            // together with the head are already in buffer and are not paced.
            if (m_pace.interval.count() > 0 &&
                !Connection(fd, m_wake_pipe[0]).pause(m_pace.interval)) {
                break;
            }
            if (!read_more(fd, buffer, m_pace.bytes)) {
                break;
            }
        }
        request.body = buffer.substr(body_start, wanted);
        // A read can take more than the body needs; the surplus is cut off so that raw ends with
        // the body.
        buffer.resize(std::min(buffer.size(), body_start + wanted));
    } else if (const std::string* encoding = request.header("transfer-encoding");
               encoding != nullptr && iequals(*encoding, "chunked")) {
        // The search starts two bytes early, at the line end that closes the head, so that an
        // empty chunked body, just "0\r\n\r\n", matches as well.
        while (buffer.find("\r\n0\r\n\r\n", body_start > 2 ? body_start - 2 : 0) ==
               std::string::npos) {
            if (!read_more(fd, buffer, 65536)) {
                break;
            }
        }
        // The chunk sizes and line ends stay in the body; nothing is decoded.
        request.body = buffer.substr(body_start);
    }
    request.raw = buffer;

    if (m_stream_handler) {
        {
            std::lock_guard lock(m_mutex);
            // Recorded before the handler runs, so a test can see the request while the answer is
            // still being streamed.
            m_requests.push_back(request);
        }
        Connection connection(fd, m_wake_pipe[0]);
        m_stream_handler(request, connection);
        ::close(fd);
        return;
    }
    std::string answer = m_handler(request);
    {
        std::lock_guard lock(m_mutex);
        // Recorded before the answer is sent, so a client that has its answer will find the
        // request in the list.
        m_requests.push_back(std::move(request));
    }
    if (answer == kResetConnection) {
        // Lingering for zero seconds makes close drop the connection with a reset instead of the
        // normal shutdown.
        linger option{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    } else {
        write_all(fd, answer);
        ::shutdown(fd, SHUT_WR);
        // Drain so that the peer sees an orderly close rather than a reset.
        char sink[4096];
        while (wait_readable(fd, m_wake_pipe[0], -1) && ::recv(fd, sink, sizeof sink, 0) > 0) {
        }
    }
    ::close(fd);
}

std::string http_response(int status, std::string_view reason, std::string_view body,
                          std::string_view extra_headers) {
    std::string response = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                           "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
    // Each extra header line must bring its own "\r\n", because the next append adds only the
    // blank line that ends the head.
    response += extra_headers;
    response += "\r\n";
    response += body;
    return response;
}

}  // namespace tarvish::test
