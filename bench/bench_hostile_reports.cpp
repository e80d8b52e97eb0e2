// The built server against reports any page could shape, and against many readers at
// once: the peak memory of each report's upload and pages above the server's rest (goal:
// under 64 MiB), a start under a 1 GiB address-space limit with a 97 MiB report stored,
// and the server's memory and database connections after 32 parallel exports of a
// 1,000,000-row ledger and once idle. Run on a build without sanitizers, whose memory
// figures are the program's own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/multipart.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// For "VmRSS:   20480 kB" the text after the colon is read, stol skips the spaces and stops at the
// unit, giving 20480. A process that is gone or a missing field gives -1.
long status_kb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field + ":")) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

// Counts open descriptors by the end of the path they lead to. "/.ledger.sqlite3" leaves out the
// -wal and -shm files, whose names go on after it.
int descriptors_to(pid_t pid, std::string_view ending) {
    int count = 0;
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        // A descriptor closed since the listing yields an empty path through the error code, which
        // matches nothing, instead of an exception.
        if (fs::read_symlink(entry.path(), error).string().ends_with(ending)) {
            ++count;
        }
    }
    return count;
}

// The built server, optionally under `prefix` (e.g. "prlimit --as=..."), stopped with
// SIGTERM when it goes.
class Server {
public:
    // Starts the server and waits for the line that names its port. After any failure the port
    // stays 0, which callers can test.
    Server(const std::string& binary, const fs::path& root, const std::string& prefix = {}) {
        fs::create_directories(root / "data");
        fs::create_directories(root / "assets");
        // Port 0 lets the system choose, so servers running side by side do not collide. Standard
        // error is appended to server.log, which leaves the pipe to standard output.
        const std::string command =
            prefix + " " + binary +
            " --listen 127.0.0.1:0 --max-client-connections 64 --data-dir " +
            (root / "data").string() + " --assets-dir " + (root / "assets").string() + " --key " +
            std::string(TARVISH_FIXTURES_DIR) + "/keys/test-asset-key.pem 2>>" +
            (root / "server.log").string();
        // exec replaces the shell, so m_pid is the server itself; otherwise the memory figures and
        // the SIGTERM would concern the shell.
        std::vector<std::string> args = {"/bin/sh", "-c", "exec " + command};
        // The pointers lead into the strings of args, which must not change or go away before
        // posix_spawn returns.
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        int out[2];
        if (::pipe(out) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the pipe's write end, and it closes the read end it
        // has no use for.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const int spawned =
            ::posix_spawn(&m_pid, "/bin/sh", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            m_pid = -1;
            ::close(out[0]);
            return;
        }
        std::string line;
        char c = 0;
        // Stops at the first newline. This process has closed its own write end, so a server that
        // exits without printing ends the loop instead of blocking it.
        while (::read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        ::close(out[0]);
        if (const size_t colon = line.rfind(':'); colon != std::string::npos) {
            m_port = static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1));
        }
    }
    ~Server() {
        // The test matters because kill with -1 would signal every process this user may signal.
        // waitpid then lets the server finish before its directories are removed.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    pid_t pid() const { return m_pid; }
    uint16_t port() const { return m_port; }
    // With WNOHANG, waitpid returns 0 while the child still runs and its id once it has ended.
    bool alive() const { return m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; }

private:
    pid_t m_pid = -1;
    uint16_t m_port = 0;
};

int connect_to(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Takes over fd and closes it. It reads until the server closes the connection, which is why the
// requests here ask for "Connection: close".
std::pair<int, std::string> answer_of(int fd) {
    std::string raw;
    std::vector<char> buffer(1 << 16);
    for (ssize_t got; (got = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) {
        raw.append(buffer.data(), static_cast<size_t>(got));
    }
    ::close(fd);
    if (!raw.starts_with("HTTP/1.1 ")) {
        return {0, ""};
    }
    const size_t split = raw.find("\r\n\r\n");
    // The status stands right after the nine characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives
    // 200. Status 0 means that no HTTP answer came.
    return {std::stoi(raw.substr(9, 3)), split == std::string::npos ? "" : raw.substr(split + 4)};
}

std::pair<int, std::string> get(uint16_t port, const std::string& target) {
    const int fd = connect_to(port);
    if (fd < 0) {
        return {0, ""};
    }
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return answer_of(fd);
}

// Sends the file as a multipart form in pieces of 1 MiB, so a large report is not held in memory
// here. Returns the HTTP status, or 0 without a connection.
int upload_file(uint16_t port, std::string_view name, const fs::path& path) {
    const std::string prefix = tarvish::multipart::body_prefix(name);
    const std::string suffix(tarvish::multipart::body_suffix());
    // The length goes out before the body, so it is added up from the three parts; it has to match
    // what is sent, or the server would wait for more or stop early.
    const uint64_t length = prefix.size() + fs::file_size(path) + suffix.size();
    const std::string head =
        "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: "
        "close\r\nContent-Type: " +
        std::string(tarvish::multipart::kContentType) +
        "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + prefix;
    const int fd = connect_to(port);
    if (fd < 0) {
        return 0;
    }
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::ifstream in(path, std::ios::binary);
    std::vector<char> piece(1 << 20);
    // The last piece is usually short: read() then fails but gcount() is above 0, and those bytes
    // must still go out. The next round reads nothing and ends the loop.
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
        ::send(fd, piece.data(), static_cast<size_t>(in.gcount()), MSG_NOSIGNAL);
    }
    ::send(fd, suffix.data(), suffix.size(), MSG_NOSIGNAL);
    return answer_of(fd).first;
}

struct Report {
    // Printed as the row's name, and also compared in hostile_reports() to pick the report for the
    // limited start.
    const char* what;
    std::function<void(std::ofstream&)> write;
};

std::vector<Report> reports() {
    return {
        {"nested 1M deep",
         [](std::ofstream& out) {
             // A million opening brackets and as many closing ones: valid JSON of about 2 MB whose
             // cost lies in its depth.
             out << R"({"errors": [{"t": 1, "name": "deep", "error": )";
             for (int i = 0; i < 1000000; ++i)
                 out.put('[');
             for (int i = 0; i < 1000000; ++i)
                 out.put(']');
             out << "}]}";
         }},
        {"1M empty errors",
         [](std::ofstream& out) {
             // The first {} is part of the opening text, so the loop starts at 1 and the total is
             // 1,000,000.
             out << R"({"errors": [{})";
             for (int i = 1; i < 1000000; ++i)
                 out << ",{}";
             out << "]}";
         }},
        {"20 MiB, 200k errors",
         [](std::ofstream& out) {
             out << R"({"errors": [)";
             for (int i = 0; i < 200000; ++i) {
                 // The number makes each message and stack different, so no two errors are equal,
                 // and the padding runs from 0 to 7 characters. The x delimiter is needed because
                 // the text itself contains a parenthesis followed by a quote, which would end a
                 // plain raw string.
                 out << (i ? "," : "") << R"({"t": )" << i
                     << R"(, "name": "script_error", "error": "Error number )" << i
                     << R"(", "stack": "at f (page.js:)" << i << R"x()", "pad": ")x"
                     << std::string(static_cast<size_t>(i % 8), 'p') << "\"}";
             }
             out << "]}";
         }},
        {"97 MiB report",
         [](std::ofstream& out) {
             // Each entry is about 425 bytes with its 400 of padding, so 240,000 of them make
             // about 102,000,000 bytes, or 97 MiB.
             const std::string padding(400, 'x');
             out << R"({"steps": [{"t": 1, "name": "start"}], "console": [)";
             for (int i = 0; i < 240000; ++i) {
                 out << (i ? "," : "") << R"({"t": )" << i << R"(, "msg": ")" << padding << "\"}";
             }
             // The one error stands behind the whole console list, so a reader has to get past
             // that list to find it. hostile_reports() looks for its text to tell that the report
             // was read.
             out << R"(], "errors": [{"t": 2, "name": "late", "error": "console flood"}]})";
         }},
    };
}

// Returns the first run link on the page, or an empty string while there is none or no answer
// came. In hostile_reports() each server gets one upload, so the first link is the one wanted.
std::string newest_run(uint16_t port) {
    static const std::regex link("href=\"(/runs/[0-9]+)\"");
    std::smatch match;
    const std::string body = get(port, "/runs").second;
    return std::regex_search(body, match, link) ? match[1].str() : "";
}

void hostile_reports(const std::string& binary, const fs::path& root) {
    std::printf("\nHostile reports: peak memory of upload and pages above rest (goal < 64 MiB)\n");
    // Raised by 3,600,000 (one hour) inside the upload's name, after the directory has been named:
    // the first report lies in report-1704448800000 and is uploaded with 1704452400000.
    int64_t ms = 1704448800000;
    for (const Report& report : reports()) {
        const fs::path dir = root / ("report-" + std::to_string(ms));
        fs::create_directories(dir);
        const fs::path file = dir / "report.json";
        {
            // The inner block closes the file, so it is complete on disk before its size is taken
            // and it is sent.
            std::ofstream out(file, std::ios::binary);
            report.write(out);
        }
        // A new server for each report, because VmHWM is the peak since the process started and
        // would otherwise carry over from the report before.
        Server server(binary, dir / "server");
        if (server.port() == 0) {
            std::printf("%-22s server did not start\n", report.what);
            continue;
        }
        const long rest = status_kb(server.pid(), "VmRSS");
        const auto start = Clock::now();
        const int status =
            upload_file(server.port(),
                        "scrape-diagnostics-wise-" + std::to_string(ms += 3600000) + ".json", file);
        std::string run;
        std::pair<int, std::string> page;
        // The upload may be answered before the report has been read, so the run page is fetched
        // until it answers 200 without "Reading". After 3,000 tries, at least 150 seconds of
        // waiting, the last page seen is reported as it is.
        for (int i = 0; i < 3000; ++i) {
            run = newest_run(server.port());
            page = run.empty() ? std::pair<int, std::string>{} : get(server.port(), run);
            if (page.first == 200 && page.second.find("Reading") == std::string::npos) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const int runs = get(server.port(), "/runs").first;
        const long peak = status_kb(server.pid(), "VmHWM");
        std::printf(
            "%-22s %6.1f MiB  upload %d, /runs %d, run page %d (%zu bytes), %.1f s, "
            "peak %.1f MiB above rest %.1f MiB, alive %s\n",
            report.what, static_cast<double>(fs::file_size(file)) / (1 << 20), status, runs,
            page.first, page.second.size(), seconds, static_cast<double>(peak - rest) / 1024,
            static_cast<double>(rest) / 1024, server.alive() ? "yes" : "NO");
        // Made a std::string so that the text is compared and not the pointers.
        if (std::string(report.what) == "97 MiB report") {
            // Stored, it must not keep a server from starting under a 1 GiB limit.
            const fs::path stored = dir / "server";
            // The -wal and -shm files belong to the database and go with it; a log left behind
            // must not meet a new database of the same name.
            fs::remove(stored / "data" / ".ledger.sqlite3");
            fs::remove(stored / "data" / ".ledger.sqlite3-wal");
            fs::remove(stored / "data" / ".ledger.sqlite3-shm");
            // 1073741824 bytes are 1 GiB. prlimit sets the limit and then turns into the server,
            // so the process id is still the server's.
            Server limited(binary, stored, "prlimit --as=1073741824");
            std::string listed;
            // Waits up to 600 times 100 ms, one minute plus the requests, until the list shows an
            // outcome. A server that did not start has port 0 and skips the loop.
            for (int i = 0; i < 600 && limited.port() != 0; ++i) {
                listed = get(limited.port(), "/runs").second;
                if (listed.find("Failed") != std::string::npos ||
                    listed.find("Not read") != std::string::npos) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            // The text comes from the error at the very end of the report, so finding it shows
            // that the file was read to that point.
            const bool read = listed.find("Failed: console flood") != std::string::npos;
            std::printf(
                "  start under a 1 GiB address-space limit with it stored: %s, /runs %s, "
                "the file %s\n",
                limited.port() ? "started" : "DID NOT START",
                listed.empty() ? "NOT ANSWERED" : "answered",
                read                                           ? "read"
                : listed.find("Not read") != std::string::npos ? "set aside"
                                                               : "NOT LISTED");
        }
        fs::remove_all(dir);
    }
}

// Stores one large ledger, has 32 clients export from it at once, and compares memory and open
// database files right afterwards and after a pause.
void parallel_exports(const std::string& binary, const fs::path& root, int rows) {
    std::printf("\n32 parallel filtered exports of a %d-row ledger\n", rows);
    const fs::path dir = root / "pool";
    const fs::path file = dir / "export.csv";
    fs::create_directories(dir);
    {
        std::ofstream out(file, std::ios::binary);
        out << "Date,Amount,Currency,Description\n";
        for (int row = 0; row < rows; ++row) {
            // Month and day get a leading zero and the day stays at 28 or below, so each date
            // exists. Row 13 becomes 2024-02-14,13.25,EUR,payment 13 to shop 13.
            out << "2024-" << (1 + row % 12 < 10 ? "0" : "") << 1 + row % 12 << "-"
                << (1 + row % 28 < 10 ? "0" : "") << 1 + row % 28 << "," << row
                << ".25,EUR,payment " << row << " to shop " << row % 977 << "\n";
        }
    }
    Server server(binary, dir / "server");
    upload_file(server.port(), "bank-transactions-1704448800000.csv", file);
    // Waits until the total equals the number of rows, so the exports do not overlap with the
    // import. It gives up after 6,000 tries, at least ten minutes, and measures anyway.
    for (int i = 0; i < 6000; ++i) {
        if (get(server.port(), "/api/transactions?limit=1")
                .second.find("\"total\":" + std::to_string(rows)) != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Taken after the import, so what the import left in memory counts as rest and not as growth
    // from the exports.
    const long rest = status_kb(server.pid(), "VmRSS");
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    for (int i = 0; i < 32; ++i) {
        // i is copied because the loop goes on changing it; the server is captured by reference,
        // which holds because the threads are joined before it goes. The answers are read in full
        // and dropped.
        clients.emplace_back(
            [&, i] { get(server.port(), "/ledger.csv?q=shop+" + std::to_string(i)); });
    }
    for (auto& client : clients) {
        client.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The peak counts from the server's start, so it includes the import and not just the exports.
    std::printf(
        "  rest %.1f MiB, after the exports %.1f MiB (peak %.1f MiB), %.1f s, "
        "database connections %d\n",
        static_cast<double>(rest) / 1024,
        static_cast<double>(status_kb(server.pid(), "VmRSS")) / 1024,
        static_cast<double>(status_kb(server.pid(), "VmHWM")) / 1024, seconds,
        descriptors_to(server.pid(), "/.ledger.sqlite3"));
    // One plain request follows the pause, so the last figures are taken after the server has had
    // something to do again.
    std::this_thread::sleep_for(std::chrono::seconds(35));
    get(server.port(), "/runs");
    std::printf("  idle 35 s later: %.1f MiB, database connections %d\n",
                static_cast<double>(status_kb(server.pid(), "VmRSS")) / 1024,
                descriptors_to(server.pid(), "/.ledger.sqlite3"));
    fs::remove_all(dir);
}

}  // namespace

// Accepts --server with a path and --rows with a count. Other arguments are ignored, and so is an
// option whose value is missing.
int main(int argc, char** argv) {
    std::string binary = tarvish::test::kServerBinary;
    int rows = 1000000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--server" && i + 1 < argc) {
            binary = argv[++i];
        } else if (arg == "--rows" && i + 1 < argc) {
            rows = std::atoi(argv[++i]);
        }
    }
    // mkdtemp writes the chosen name over the six X, so this has to be a writable array and root
    // is taken from it afterwards.
    char pattern[] = "/tmp/tarvish-bench-hostile-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const fs::path root = pattern;
    hostile_reports(binary, root);
    parallel_exports(binary, root, rows);
    // With an error code, a failed clean-up neither throws nor changes the exit status.
    std::error_code error;
    fs::remove_all(root, error);
    return 0;
}
