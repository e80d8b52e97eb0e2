// The caps on open connections, in all and per client address.

#include "http/connection_caps.h"

#include <sys/socket.h>

#include <string_view>

namespace tarvish::server {

// Keeps two counts under one mutex: admit() takes a place in the total and in the client's own
// count together or in neither, release() gives both back, and the last release wakes
// wait_until_idle().
bool ConnectionCaps::admit(const std::string& client, unsigned total, unsigned per_client) {
    std::lock_guard lock(m_mutex);
    unsigned& mine = m_per_client[client];
    if (m_connections >= total || mine >= per_client) {
        // The lookup above made an entry for an address not yet counted; left there, refused
        // addresses would pile up in the map.
        if (mine == 0) {
            m_per_client.erase(client);
        }
        return false;
    }
    ++mine;
    ++m_connections;
    return true;
}

void ConnectionCaps::release(const std::string& client) {
    std::lock_guard lock(m_mutex);
    // Needs a matching admit(): an unsigned count taken below zero would wrap round.
    if (--m_per_client[client] == 0) {
        m_per_client.erase(client);
    }
    if (--m_connections == 0) {
        m_idle.notify_all();
    }
}

void ConnectionCaps::wait_until_idle() {
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_connections == 0; });
}

void refuse_busy(int fd) {
    static constexpr std::string_view kBody = "{\"error\":\"too many connections\"}";
    const std::string answer =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(kBody.size()) + "\r\nConnection: close\r\n\r\n" + std::string(kBody);
    [[maybe_unused]] const ssize_t sent =
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace tarvish::server
