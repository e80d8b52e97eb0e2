// Ingest of a Wise transaction-history export through the built server, on SQLite and on
// PostgreSQL, next to each database loading the same file alone: the sqlite3 shell's
// `.import` into a table with the same unique and date indexes, and `psql \copy` into an
// equivalent table. The time of an upload runs from its first byte until its run has
// been read. Prints the ratio (anchor time / ingest time) at 100,000 and 1,000,000 rows,
// and on PostgreSQL the same ratio for the stored rows copied alone into a table like the
// ledger's, with all its indexes: the most an ingest into that table could reach.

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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/multipart.h"
#include "support/pg_cluster.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Seconds as a double, taken from the steady clock so that a change of the wall clock during a
// long load can't bend the figures.
double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The order matters as well as the names: anchor_table() calls its columns c0 to c17 by position
// in this list, so the id has to stay at 0 and the creation date at 3 for its two indexes.
// write_export() writes 18 fields a row to match.
constexpr const char* kColumns[] = {"ID",
                                    "Status",
                                    "Direction",
                                    "Created on",
                                    "Finished on",
                                    "Source fee amount",
                                    "Source fee currency",
                                    "Target fee amount",
                                    "Target fee currency",
                                    "Source name",
                                    "Source amount (after fees)",
                                    "Source currency",
                                    "Target name",
                                    "Target amount (after fees)",
                                    "Target currency",
                                    "Exchange rate",
                                    "Reference",
                                    "Batch"};

// Every value is worked out from the row number alone, so a given row count gives the same bytes
// each time and both databases load the same data as their anchors.
void write_export(const fs::path& path, int rows) {
    std::ofstream out(path, std::ios::binary);
    // A UTF-8 byte order mark stands before the header. The anchors never store it, since both of
    // them skip the first line.
    out << "\xEF\xBB\xBF";
    for (size_t i = 0; i < std::size(kColumns); ++i) {
        out << (i ? "," : "") << '"' << kColumns[i] << '"';
    }
    out << "\r\n";
    char line[512];
    for (int i = 0; i < rows; ++i) {
        // Days stop at 28 so that each date exists in any month: row 29 gets day 2 and month 2,
        // which is 2024-02-02. The pairs repeat after 336 rows.
        const int day = 1 + i % 28;
        const int month = 1 + (i / 28) % 12;
        // One row in ten is a conversion into GBP for the same person; the others are payments in
        // EUR to another name.
        const bool conversion = i % 10 == 0;
        // Row 7 is dated 2024-01-08 10:07:00 with a fee of 0.07, a source amount of 17.07 and a
        // target amount of 16.49. Its reference holds a comma and doubled quotes, so a reader has
        // to honour CSV quoting: splitting at commas would give 19 fields instead of 18.
        std::snprintf(line, sizeof line,
                      "TRANSFER-%d,COMPLETED,%s,2024-%02d-%02d 10:%02d:00,2024-%02d-%02d "
                      "10:%02d:05,0.%02d,EUR,,,Pat Example,%d.%02d,EUR,%s,%d.%02d,%s,%s,\"Invoice "
                      "%d, \"\"paid\"\"\",\r\n",
                      i, conversion ? "NEUTRAL" : "OUT", month, day, i % 60, month, day, i % 60,
                      i % 100, 10 + i % 900, i % 100, conversion ? "Pat Example" : "Müller GmbH",
                      9 + i % 800, (i * 7) % 100, conversion ? "GBP" : "EUR",
                      conversion ? "0.85" : "1", i);
        out << line;
    }
}

// The anchor's table: every column as text, the id unique, the creation date indexed.
std::string anchor_table() {
    std::string sql = "CREATE TABLE anchor (";
    for (size_t i = 0; i < std::size(kColumns); ++i) {
        // Short names such as c0 need no quoting, which lets the statement sit inside the double
        // quotes of the shell commands in main().
        sql += std::string(i ? ", " : "") + "c" + std::to_string(i) + " TEXT";
    }
    // Both indexes exist before the first row arrives, so the anchor's time includes keeping them
    // up to date during the load.
    return sql +
           "); CREATE UNIQUE INDEX anchor_id ON anchor (c0); CREATE INDEX anchor_date ON "
           "anchor (c3);";
}

// Runs the server binary as a child process for as long as the object lives. The constructor
// returns once the server has printed its first line and reports failure only through port(),
// which then stays 0.
class Server {
public:
    Server(const fs::path& root, const std::string& database) {
        fs::create_directories(root / "data");
        fs::create_directories(root / "assets");
        // Port 0 lets the system choose a free port, which is read back from the server's output
        // below. The upload limit is 1 GiB, so the million-row export fits.
        std::vector<std::string> args = {
            tarvish::test::kServerBinary,
            "--listen",
            "127.0.0.1:0",
            "--data-dir",
            (root / "data").string(),
            "--assets-dir",
            (root / "assets").string(),
            "--max-upload-bytes",
            "1073741824",
            "--key",
            std::string(TARVISH_FIXTURES_DIR) + "/keys/test-asset-key.pem"};
        // An empty name leaves the option out; main() does that for its SQLite measurement.
        if (!database.empty()) {
            args.push_back("--database");
            args.push_back(database);
        }
        // These pointers lead into the strings of args, so args must not change between here and
        // the spawn. The list has to end in a null pointer.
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
        // These actions take place in the child: its standard output becomes the pipe's write end,
        // and its error output is dropped so that it can't mix with the printed results.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int spawned = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // posix_spawn() returns its error instead of setting errno. The pid is put back to -1
        // because its value isn't defined after a failure and the destructor goes by it.
        if (spawned != 0) {
            m_pid = -1;
            ::close(out[0]);
            return;
        }
        std::string line;
        char c = 0;
        // Reading single bytes stops exactly at the first newline and waits until the server has
        // printed it. If the server exits early, the read returns 0 and ends the loop; that works
        // because the parent has closed its own copy of the write end.
        while (::read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        ::close(out[0]);
        if (const size_t colon = line.rfind(':'); colon != std::string::npos) {
            m_port = static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1));
        }
    }
    ~Server() {
        // The check matters because kill() with -1 would signal every process the user may signal.
        // Waiting for the child means the server has ended before main() deletes its data
        // directory.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    uint16_t port() const { return m_port; }

private:
    pid_t m_pid = -1;
    uint16_t m_port = 0;
};

// Sends one request on a new connection and returns the raw answer, status line and headers
// included, or an empty string if it can't connect. The answer is read until the other side
// closes, so a request has to ask for "Connection: close". With a file, its bytes go out after the
// head and the tail follows them.
std::string exchange(uint16_t port, const std::string& head, const fs::path* file = nullptr,
                     const std::string& tail = {}) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "";
    }
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    if (file) {
        std::ifstream in(*file, std::ios::binary);
        // Pieces of 1 MiB keep the client's memory the same for any file size.
        std::vector<char> piece(1 << 20);
        // The last piece is usually short: read() then fails, but gcount() still tells how much
        // came. A file of 2.5 MiB is sent as 1, 1 and 0.5 MiB, and the next round gets 0 bytes and
        // stops.
        while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) ||
               in.gcount() > 0) {
            ::send(fd, piece.data(), static_cast<size_t>(in.gcount()), MSG_NOSIGNAL);
        }
        ::send(fd, tail.data(), tail.size(), MSG_NOSIGNAL);
    }
    std::string raw;
    char buffer[65536];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        raw.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return raw;
}

// Seconds from the upload's first byte until the ledger has read it; -1 on failure.
double ingest_over_http(const fs::path& root, const std::string& database, const fs::path& file) {
    // Started before the clock, so the server's start isn't part of the time. It stops when this
    // function returns, on each path.
    Server server(root, database);
    if (server.port() == 0) {
        return -1;
    }
    const std::string name = "wise-transactions-1733011200000.csv";
    const std::string prefix = tarvish::multipart::body_prefix(name);
    const std::string suffix(tarvish::multipart::body_suffix());
    // Content-Length has to cover the whole multipart body, which is the prefix, the file and the
    // suffix. The prefix travels at the end of this string because it comes directly before the
    // file's bytes.
    const std::string head =
        "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " +
        std::string(tarvish::multipart::kContentType) + "\r\nContent-Length: " +
        std::to_string(prefix.size() + fs::file_size(file) + suffix.size()) + "\r\n\r\n" + prefix;
    const auto start = Clock::now();
    if (!exchange(server.port(), head, &file, suffix).starts_with("HTTP/1.1 200")) {
        return -1;
    }
    // The upload's answer doesn't end the measurement; the page of its run does. It is asked for
    // by the number 1, so the ledger has to be empty at the start. The pause of 20 ms limits the
    // load from asking and can add about that much to the time.
    for (;;) {
        const std::string page = exchange(
            server.port(), "GET /runs/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        if (page.find("Uploaded and read") != std::string::npos) {
            return since(start);
        }
        // A file that was set aside counts as failed, and so does a run that isn't done after an
        // hour.
        if (page.find("Set aside") != std::string::npos || since(start) > 3600) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The time includes starting the shell and the database client. Any exit status other than 0 gives
// -1, which print() shows as a failure.
double timed_command(const std::string& command) {
    const auto start = Clock::now();
    return std::system(command.c_str()) == 0 ? since(start) : -1;
}

// A time of 0 or less marks a failed measurement. The ratio is anchor over ingest, so higher is
// better: 2 s against 4 s for 100,000 rows prints 0.500x and 25,000 rows/s. The goal is only
// printed, not enforced.
void print(const char* path, int rows, double anchor, double ours, double goal) {
    if (anchor <= 0 || ours <= 0) {
        std::printf("%-22s %9d rows  failed (anchor %.2f s, ingest %.2f s)\n", path, rows, anchor,
                    ours);
        return;
    }
    std::printf(
        "%-22s %9d rows  anchor %7.2f s  ingest %7.2f s (%8.0f rows/s)  ratio %.3fx "
        "(goal >= %.1fx)\n",
        path, rows, anchor, ours, rows / ours, anchor / ours, goal);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes = {100000, 1000000};
    // A number on the command line replaces both sizes.
    if (argc > 1) {
        sizes = {std::atoi(argv[1])};
    }
    // mkdtemp() writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/tarvish-bench-anchors-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const fs::path root = pattern;
    auto cluster = tarvish::test::PgCluster::start();
    if (!cluster) {
        std::printf("PostgreSQL not measured: %s\n", cluster.error().c_str());
    }
    for (const int rows : sizes) {
        const fs::path file = root / "export.csv";
        write_export(file, rows);
        // The shell runs its two arguments in order. As the table already exists, .import would
        // take the header for data, hence the skipped line.
        const double sqlite_anchor =
            timed_command("sqlite3 " + (root / "anchor.sqlite3").string() + " \"" + anchor_table() +
                          "\" \".import --csv --skip 1 " + file.string() + " anchor\"");
        // The next size creates the same table again, which would fail if the old database were
        // still there.
        fs::remove(root / "anchor.sqlite3");
        const double sqlite_ours = ingest_over_http(root / "sqlite", "", file);
        fs::remove_all(root / "sqlite");
        print("SQLite over HTTP", rows, sqlite_anchor, sqlite_ours, 0.7);
        if (cluster) {
            auto anchor_db = (*cluster)->create_database("anchor");
            auto ledger_db = (*cluster)->create_database("ledger");
            if (anchor_db && ledger_db) {
                // The \copy has its own -c because psql doesn't accept a backslash command mixed
                // with SQL in one. HEADER skips the line of column names.
                const double pg_anchor = timed_command(
                    "psql -q \"" + *anchor_db + "\" -c \"" + anchor_table() +
                    "\" -c \"\\copy anchor FROM '" + file.string() + "' CSV HEADER\" >/dev/null");
                const double pg_ours = ingest_over_http(root / "postgresql", *ledger_db, file);
                fs::remove_all(root / "postgresql");
                print("PostgreSQL over HTTP", rows, pg_anchor, pg_ours, 0.5);
                // What bounds the ingest: the rows it stored, copied alone into a table
                // like the ledger's with all its indexes (the anchor's has two), with the
                // ingest's settings for the trigram index.
                const fs::path stored = root / "stored.tsv";
                const std::string psql = "psql -q \"" + *ledger_db + "\"";
                // This has to follow the ingest, whose rows it copies out. The export and the
                // creation of the empty table aren't timed; if they fail, the result is -1. The
                // timed commands share one psql session, so the settings apply to the \copy. The
                // last one flushes what the GIN index still holds in its pending list, so that
                // work is counted too.
                const double pg_table =
                    std::system((psql + " -c \"\\copy transactions TO '" + stored.string() +
                                 "'\" -c \"CREATE TABLE bare (LIKE transactions INCLUDING ALL)\"")
                                    .c_str()) == 0
                        ? timed_command(psql +
                                        " -c \"SET gin_pending_list_limit = '64MB'; SET work_mem "
                                        "= '64MB'; SET maintenance_work_mem = '64MB'\" -c "
                                        "\"\\copy bare FROM '" +
                                        stored.string() +
                                        "'\" -c \"SELECT gin_clean_pending_list(indexrelid) FROM "
                                        "pg_index WHERE indrelid = 'bare'::regclass AND "
                                        "indisready AND indexrelid::regclass::text LIKE "
                                        "'%search%'\" >/dev/null")
                        : -1;
                fs::remove(stored);
                // Uses the same anchor time as the line before, so the two ratios can be compared
                // directly.
                print("PostgreSQL ledger table", rows, pg_anchor, pg_table, 0.5);
            }
        }
        fs::remove(file);
    }
    std::error_code error;
    fs::remove_all(root, error);
    return 0;
}
