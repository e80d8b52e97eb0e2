#pragma once

// The caps on open connections: in all, and per client address, taken before a byte of
// a connection is read.

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

namespace tarvish::server {

class ConnectionCaps {
public:
    // Counts a new connection of `client` in; false, counting nothing, when that would
    // pass `total` connections in all or `per_client` for that address.
    bool admit(const std::string& client, unsigned total, unsigned per_client);
    // Counts an admitted connection out.
    void release(const std::string& client);
    // Returns once every admitted connection is counted out.
    void wait_until_idle();

private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::map<std::string, unsigned> m_per_client;
    unsigned m_connections = 0;
};

// Answers 503 on a plain connection refused before any request is read; best effort.
void refuse_busy(int fd);

}  // namespace tarvish::server
