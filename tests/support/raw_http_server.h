#pragma once

// A local HTTP/1.1 server for tests: it records every request's exact bytes and
// answers with whatever raw bytes the test's handler returns, then closes the
// connection. A streaming handler writes its answer piece by piece instead, with
// pauses, to play a slow or silent server.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarvish::test {

struct RecordedRequest {
    std::string raw;  // head and body exactly as received
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string body;

    // First header value with this name (case-insensitive), or nullptr.
    const std::string* header(std::string_view name) const;
};

// Handler result that makes the server reset the connection without answering.
inline constexpr std::string_view kResetConnection = "\x01RESET";

// The open connection a streaming handler answers on.
class Connection {
public:
    Connection(int fd, int wake_fd) : m_fd(fd), m_wake_fd(wake_fd) {}
    // False once the peer is gone.
    bool write(std::string_view data);
    // Waits this long, or less when the server stops; false then.
    bool pause(std::chrono::milliseconds duration);

private:
    int m_fd;
    int m_wake_fd;
};

// How fast the server reads request bodies: `bytes` at a time with `interval` between
// reads. The default reads as fast as the peer sends.
struct ReadPace {
    size_t bytes = 65536;
    std::chrono::milliseconds interval{0};
};

class RawHttpServer {
public:
    using Handler = std::function<std::string(const RecordedRequest&)>;
    using StreamHandler = std::function<void(const RecordedRequest&, Connection&)>;

    explicit RawHttpServer(Handler handler);
    explicit RawHttpServer(StreamHandler handler, ReadPace pace = {});
    ~RawHttpServer();
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    uint16_t port() const { return m_port; }
    std::string base_url() const;  // "http://127.0.0.1:{port}"

    std::vector<RecordedRequest> requests() const;
    size_t request_count() const;
    bool wait_for_requests(size_t count, std::chrono::milliseconds timeout) const;

private:
    void accept_loop();
    void serve(int fd);

    void start();
    bool limit_receive_buffer() const;
    bool read_more(int fd, std::string& buffer, size_t limit) const;

    Handler m_handler;
    StreamHandler m_stream_handler;
    ReadPace m_pace;
    int m_listen_fd = -1;
    int m_wake_pipe[2] = {-1, -1};
    uint16_t m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<RecordedRequest> m_requests;
};

// "HTTP/1.1 {status} {reason}\r\n" with content-length, the extra header lines and body.
std::string http_response(int status, std::string_view reason, std::string_view body = {},
                          std::string_view extra_headers = {});

}  // namespace tarvish::test
