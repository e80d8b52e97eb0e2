// The proxy every request to a host that is not loopback is sent to: it refuses them all
// and notes what was asked, so that a capture can reach nothing outside the machine.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <cstring>

#include "standin.h"

namespace tarvish::replay {
namespace {

constexpr size_t kHeadLimit = 16 * 1024;
constexpr size_t kRefusalsKept = 1000;
constexpr int kPollMs = 200;
// Content-Length counts the last line with its newline, 42 bytes; a change of that text must
// change the number too.
constexpr std::string_view kAnswer =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 42\r\n"
    "Connection: close\r\n\r\ntarvish-replay refuses every outside host\n";

// One request's head, read until its blank line, the limit or a quiet second.
std::string read_head(int client) {
    // Applies to each recv, so a client that connects and then stays silent holds up the single
    // serving thread for a second.
    timeval wait{1, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string head;
    char buffer[4096];
    // The limit is tested between reads, so a head may exceed it by just under one buffer, to
    // 20,479 bytes at most.
    while (head.size() < kHeadLimit && head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        head.append(buffer, static_cast<size_t>(got));
    }
    return head;
}

// Takes the target from between the first two spaces: in `GET /a HTTP/1.1` these are at 3 and 6,
// which gives 6 - 3 - 1 = 2 characters, `/a`. A line cut short after the first space gives
// whatever is left; one without a space gives an empty target.
Refusal refusal_of(const std::string& head) {
    Refusal refusal;
    const size_t line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const size_t first = line.find(' ');
    const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (first != std::string::npos) {
        refusal.target =
            line.substr(first + 1, second == std::string::npos ? second : second - first - 1);
    }
    size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        // Header names are matched without regard to case. A CONNECT for an https host normally
        // has no Referer, so such a refusal stays without one and is listed apart from the runs.
        if (strncasecmp(head.c_str() + at, "referer:", 8) == 0) {
            const size_t end = head.find("\r\n", at);
            std::string value = head.substr(at + 8, end == std::string::npos ? end : end - at - 8);
            // For a value of nothing but spaces the search gives npos, and the erase then empties
            // it.
            value.erase(0, value.find_first_not_of(' '));
            refusal.referer = value;
            break;
        }
    }
    return refusal;
}

}  // namespace

Result<std::unique_ptr<RefusingProxy>> RefusingProxy::start() {
    std::unique_ptr<RefusingProxy> proxy(new RefusingProxy);
    proxy->m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (proxy->m_socket < 0) {
        return fail(std::string("the refusing proxy has no socket: ") + std::strerror(errno));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is left at zero, so the system picks a free one, which getsockname then writes back
    // into `address`.
    if (bind(proxy->m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(proxy->m_socket, 64) != 0 ||
        getsockname(proxy->m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return fail(std::string("the refusing proxy could not listen: ") + std::strerror(errno));
    }
    proxy->m_port = ntohs(address.sin_port);
    RefusingProxy* self = proxy.get();
    proxy->m_thread = std::thread([self] { self->serve(); });
    return proxy;
}

// One client at a time: a refusal is a few bytes, and a page that floods the proxy only
// slows its own outside requests.
void RefusingProxy::serve() {
    while (!m_stop) {
        pollfd ready{m_socket, POLLIN, 0};
        // The timeout lets the loop look at m_stop again even when no client comes. A failed poll
        // is simply tried again.
        if (poll(&ready, 1, kPollMs) <= 0) {
            continue;
        }
        const int client = accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        const std::string head = read_head(client);
        // A client that sent nothing is not noted, but it is answered and closed like the others.
        if (!head.empty()) {
            Refusal refusal = refusal_of(head);
            std::lock_guard lock(m_mutex);
            // Later refusals are dropped from the list only; their requests are refused all the
            // same.
            if (m_refusals.size() < kRefusalsKept) {
                m_refusals.push_back(std::move(refusal));
            }
        }
        (void)send(client, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
        close(client);
    }
}

// The thread is joined before the socket is closed, so serve() never polls a closed descriptor.
// With no client at hand this takes up to kPollMs.
RefusingProxy::~RefusingProxy() {
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_socket >= 0) {
        close(m_socket);
    }
}

std::string RefusingProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(m_port);
}

std::vector<Refusal> RefusingProxy::refusals() const {
    std::lock_guard lock(m_mutex);
    return m_refusals;
}

}  // namespace tarvish::replay
