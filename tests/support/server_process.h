#pragma once

// The built tarvish-upload-server, run in a temporary directory of its own on a free
// port of 127.0.0.1 (or the address the test gives).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tarvish::test {

extern const std::string kServerBinary;

// Runs the built server to its end with the given arguments (through the shell, after
// `environment`, e.g. "LD_PRELOAD=..."); its exit status and everything it printed.
std::pair<int, std::string> run_server(const std::string& arguments,
                                       const std::string& environment = "");

// Stopped with SIGTERM at the end, which must end it cleanly with exit status 0.
class ServerProcess {
public:
    // `files` (paths relative to the temporary directory) are written before the server
    // starts; "{root}" in an argument stands for that directory.
    explicit ServerProcess(std::vector<std::string> extra_args = {},
                           std::map<std::string, std::string> files = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    void stop();
    // Ends the server with SIGKILL, as a crash or the OOM killer would.
    void kill_hard();

    uint16_t port() const { return m_port; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::filesystem::path root() const { return m_root; }
    std::filesystem::path data_dir() const { return m_root / "data"; }
    std::filesystem::path assets_dir() const { return m_root / "assets"; }
    std::filesystem::path log_path() const { return m_root / "server.log"; }

    // Every entry of the data directory, sidecars and temporary files included, but not
    // the ledger's own database files.
    std::set<std::string> data_entries() const;

private:
    std::filesystem::path m_root;
    pid_t m_pid = -1;
    uint16_t m_port = 0;
};

}  // namespace tarvish::test
