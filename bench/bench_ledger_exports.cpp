// The ledger's exports (CSV, journal, OFX) at 100,000 and 1,000,000 transactions: each timed
// through the ledger library and through the built server on 127.0.0.1, in rows per second
// against the goal of 200,000, the 1M/100k time ratio (linear is 10) and the server's peak
// memory growth while it sends the export (the goal: the same at both sizes). The ledger is
// filled by ingesting Wise transaction-history files of 100,000 rows each, one row in ten a
// conversion with two legs. SQLite always; PostgreSQL too with --postgresql.
//
// Usage: bench_ledger_exports [--postgresql] [--server PATH]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exports_for_tests.h"
#include "ledger/ledger.h"
#include "support/pg_cluster.h"
#include "support/server_process.h"

// Fills one ledger to 100,000 and then 1,000,000 transactions and, at both sizes, times the three
// export formats first in this process and then as downloads from a spawned server on the same
// data directory and database. The ledger stays open throughout and `held` carries its row count,
// so the second fill adds to the first. The server lives only inside measure, so it has exited
// before the ledger is filled further. Results travel in arrays of Figures indexed like kFormats,
// and the two arrays are compared at the end.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace tarvish::ledger;
using tarvish::Result;

// Both the size of one ingested file and the smaller of the two measured sizes; the larger is ten
// times this.
constexpr int kFileRows = 100000;
constexpr double kGoalRowsPerSecond = 200000;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Rows [first, first + kFileRows) of a Wise transaction-history export, a day per 100 rows.
std::string history_file(int first) {
    // The header names 18 columns, and the format string below has to yield 18 fields in the same
    // order, counting the empty target fee pair and the empty last one.
    std::string text =
        "\xEF\xBB\xBF\"ID\",\"Status\",\"Direction\",\"Created on\",\"Finished on\",\"Source fee "
        "amount\",\"Source fee currency\",\"Target fee amount\",\"Target fee currency\",\"Source "
        "name\",\"Source amount (after fees)\",\"Source currency\",\"Target name\",\"Target amount "
        "(after fees)\",\"Target currency\",\"Exchange rate\",\"Reference\",\"Batch\"\r\n";
    char line[512];
    for (int i = first; i < first + kFileRows; ++i) {
        // Months of 28 days keep every date valid, and 12 * 28 = 336 days make the year roll over
        // together with the month. Row 123456 falls on day 1234: year 1990 + 3, month 1 + 44 % 12
        // = 9, day 1 + 2 = 3, so 1993-09-03.
        const int days = i / 100;
        const int year = 1990 + days / 336;
        const int month = 1 + (days / 28) % 12;
        const int day = 1 + days % 28;
        const bool conversion = i % 10 == 0;
        // The row number goes into the ID and the reference and runs on from file to file, so no
        // two rows are alike. The comma and doubled quotes in the reference and the umlaut in the
        // name make the quoting and non-ASCII paths part of the work. A row stays well under the
        // 512 bytes at which snprintf would cut it.
        std::snprintf(line, sizeof line,
                      "TRANSFER-%d,COMPLETED,%s,%d-%02d-%02d 10:%02d:00,%d-%02d-%02d "
                      "10:%02d:05,0.%02d,EUR,,,Pat Example,%d.%02d,EUR,%s,%d.%02d,%s,%s,\"Invoice "
                      "%d, \"\"paid\"\"\",\r\n",
                      i, conversion ? "NEUTRAL" : "OUT", year, month, day, i % 60, year, month, day,
                      i % 60, i % 100, 10 + i % 900, i % 100,
                      conversion ? "Pat Example" : "Müller GmbH", 9 + i % 800, (i * 7) % 100,
                      conversion ? "GBP" : "EUR", conversion ? "0.85" : "1", i);
        text += line;
    }
    return text;
}

// Ingests the next files until the ledger holds `rows` transactions.
bool fill(Ledger& ledger, const fs::path& dir, int& held, int rows) {
    // Moves in whole files, so `rows` has to be a multiple of kFileRows for the ledger to end at
    // exactly that count. `held` grows only after a file has passed the check below.
    for (; held < rows; held += kFileRows) {
        const std::string name =
            "wise-transactions-" + std::to_string(1700000000000LL + held) + ".csv";
        const std::string text = history_file(held);
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before ingest_upload gets its path.
        std::ofstream(dir / name, std::ios::binary) << text;
        const UploadRecord record{name, name, text.size(), "2024-12-01T00:00:00Z", dir / name};
        auto outcome = ingest_upload(ledger, record);
        fs::remove(dir / name);
        // A short count ends the run as an error does, because the rates printed later divide by
        // the nominal number of rows.
        if (!outcome || outcome->rows_new != kFileRows) {
            std::fprintf(stderr, "ingest failed: %s\n",
                         outcome ? "rows missing" : outcome.error().c_str());
            return false;
        }
    }
    return true;
}

struct Format {
    // Also the extension in the server's path: "csv" is fetched as /ledger.csv.
    const char* name;
    std::function<Result<void>(Ledger&, const Sink&)> run;
};

// The position here is the index into each array of Figures, so measure, print_size and
// print_ratio have to walk it in the same order.
const std::array<Format, 3> kFormats = {
    Format{"csv", [](Ledger& l, const Sink& s) { return export_csv(l, {}, s); }},
    Format{"journal", [](Ledger& l, const Sink& s) { return export_journal(l, {}, s); }},
    Format{"ofx", [](Ledger& l, const Sink& s) { return export_ofx(l, {}, s); }},
};

// A time or growth of -1 marks a figure that was not taken.
struct Figures {
    double library = -1;      // seconds
    double library_cpu = -1;  // processor seconds of this process
    double http = -1;         // seconds
    double http_cpu = -1;     // processor seconds of the server
    // Counted by the sink of the library run, not from the HTTP answer.
    uint64_t bytes = 0;
    long rss_growth_kb = -1;  // the server's peak resident memory above its idle size
};

// User plus system time over all threads of the process. It counts from the start of the process,
// so callers take the difference of two readings.
double own_cpu() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Processor seconds of a process, from /proc/PID/stat.
double process_cpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    // The command name stands in parentheses and may itself hold spaces or a ')', so splitting
    // starts after the last ')'. Skipping two characters passes the ") " and leaves the state,
    // field 3, as the first word.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    // Counting starts at 3 to match the numbering of proc(5), where 14 and 15 are user and system
    // time in clock ticks. At 100 ticks a second, 250 and 50 ticks make 3 seconds.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A kB figure of /proc/PID/status.
long status_kb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // The colon keeps a field from matching a longer one that begins with the same letters.
        // stol then skips the padding and stops at the unit: "VmRSS:   5120 kB" gives 5120.
        if (line.starts_with(field + ":")) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

// The built server on the ledger's directory, stopped with SIGTERM when it goes.
class Server {
public:
    // Returns once the server has printed its first line or closed its output. A failure on the
    // way leaves port() at 0, which is what measure tests.
    Server(const std::string& binary, const fs::path& data_dir, const std::string& database) {
        fs::create_directories(data_dir.parent_path() / "assets");
        std::vector<std::string> args = {
            binary,
            "--listen",
            "127.0.0.1:0",
            "--data-dir",
            data_dir.string(),
            "--assets-dir",
            (data_dir.parent_path() / "assets").string(),
            "--key",
            std::string(TARVISH_FIXTURES_DIR) + "/keys/test-asset-key.pem"};
        // An empty name leaves the option out; run passes the same string to open_ledger, so
        // server and library use the same backend.
        if (!database.empty()) {
            args.push_back("--database");
            args.push_back(database);
        }
        // These pointers lead into the strings of `args`, which must not be changed or resized
        // before the spawn.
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
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string log = (data_dir.parent_path() / "server.log").string();
        // Appending lets the servers of both sizes share one log per backend.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        const int spawned =
            ::posix_spawn(&m_pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
        // Once the parent's copy of the write end is closed as well, the read loop below sees end
        // of file if the server dies without printing a line, instead of blocking forever.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // After a failed spawn the content of m_pid is unspecified, so it is put back to the value
        // the destructor skips.
        if (spawned != 0) {
            m_pid = -1;
            ::close(out[0]);
            return;
        }
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        ::close(out[0]);
        if (const size_t colon = line.rfind(':'); colon != std::string::npos) {
            m_port = static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1));
        }
    }
    ~Server() {
        // The guard matters: kill with -1 would signal every process this user may signal. Waiting
        // for the exit reaps the child and keeps the server from overlapping with the next fill.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    pid_t pid() const { return m_pid; }
    uint16_t port() const { return m_port; }

private:
    pid_t m_pid = -1;
    uint16_t m_port = 0;
};

// One export through the server: seconds, and the bytes of a complete answer (0 if cut).
std::pair<double, uint64_t> fetch(uint16_t port, const std::string& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The clock covers connecting, the server's work and the transfer up to the close of the
    // connection.
    const auto start = Clock::now();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return {-1, 0};
    }
    // The receive loop ends when the server closes the connection, so the request has to ask for
    // that.
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Only the start and the last 16 bytes of the answer are kept, so memory use here does not
    // grow with the export.
    std::vector<char> buffer(1 << 20);
    std::string head;
    std::string tail;
    uint64_t bytes = 0;
    for (ssize_t got; (got = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) {
        if (head.size() < 4096) {
            head.append(buffer.data(), std::min<size_t>(static_cast<size_t>(got), 4096));
        }
        bytes += static_cast<uint64_t>(got);
        tail = (tail + std::string(buffer.data(), static_cast<size_t>(got)));
        // The end marker may be split between two reads; carrying 16 bytes over is enough to hold
        // its 5.
        if (tail.size() > 16) {
            tail.erase(0, tail.size() - 16);
        }
    }
    const double seconds = since(start);
    ::close(fd);
    const size_t split = head.find("\r\n\r\n");
    const bool ok = head.starts_with("HTTP/1.1 200") && split != std::string::npos;
    const size_t length_at = head.find("Content-Length: ");
    // An answer counts as whole if it ends with the last chunk of a chunked body, or if its
    // Content-Length equals the bytes after the headers. With the blank line at 180 and 1,000,184
    // bytes received, the body is 1,000,000. For a chunked answer the count includes the chunk
    // framing, so the caller uses it only as a zero test.
    const bool complete = tail.ends_with("0\r\n\r\n") ||
                          (length_at != std::string::npos && length_at < split &&
                           std::stoull(head.substr(length_at + 16)) == bytes - (split + 4));
    return {seconds, ok && complete ? bytes - (split + 4) : 0};
}

std::array<Figures, 3> measure(Ledger& ledger, const std::string& binary, const fs::path& data_dir,
                               const std::string& database) {
    std::array<Figures, 3> figures;
    for (size_t f = 0; f < kFormats.size(); ++f) {
        uint64_t bytes = 0;
        const double cpu = own_cpu();
        const auto start = Clock::now();
        // The sink just adds up sizes, so the library time holds no cost for writing the export
        // anywhere.
        auto done = kFormats[f].run(ledger, [&](std::string_view piece) {
            bytes += piece.size();
            return true;
        });
        figures[f].library = done ? since(start) : -1;
        figures[f].library_cpu = own_cpu() - cpu;
        figures[f].bytes = bytes;
    }
    Server server(binary, data_dir, database);
    // The library figures are already in place and are returned even if no server comes up.
    if (server.port() == 0) {
        std::fprintf(stderr, "the server did not start\n");
        return figures;
    }
    for (size_t f = 0; f < kFormats.size(); ++f) {
        // The peak is reset to the idle size, so the peak after the export is its growth.
        std::ofstream("/proc/" + std::to_string(server.pid()) + "/clear_refs") << "5";
        // One server handles all three formats, so the idle size is read anew each time: it
        // includes whatever the export before left resident.
        const long idle = status_kb(server.pid(), "VmRSS");
        const double cpu = process_cpu(server.pid());
        const auto [seconds, bytes] =
            fetch(server.port(), std::string("/ledger.") + kFormats[f].name);
        // The server figures of this format stay at -1, and the remaining formats are still tried.
        if (bytes == 0) {
            std::fprintf(stderr, "/ledger.%s came incomplete\n", kFormats[f].name);
            continue;
        }
        figures[f].http = seconds;
        figures[f].http_cpu = process_cpu(server.pid()) - cpu;
        // An idle size of 20480 kB and a peak of 25600 kB give 5120, printed as 5.0 MB.
        figures[f].rss_growth_kb = status_kb(server.pid(), "VmHWM") - idle;
    }
    return figures;
}

// 1,000,000 rows in 4 s are 250,000 rows/s, or 1.25x the goal. In "x library" a value above 1
// means the server took longer than the library call. Export sizes are in units of 10^6 bytes,
// memory growth in units of 1024 kB.
void print_size(const char* backend, int rows, const std::array<Figures, 3>& figures) {
    for (size_t f = 0; f < kFormats.size(); ++f) {
        const Figures& x = figures[f];
        std::printf(
            "%-10s %8d rows  %-7s %6.1f MB  library %6.2f s %8.0f rows/s (%.2fx goal; per "
            "processor second %8.0f, %.2fx)  server %6.2f s %8.0f rows/s (%.2fx goal; per "
            "processor second %8.0f, %.2fx; %.2fx library)  server peak +%.1f MB\n",
            backend, rows, kFormats[f].name, static_cast<double>(x.bytes) / 1e6, x.library,
            rows / x.library, rows / x.library / kGoalRowsPerSecond, rows / x.library_cpu,
            rows / x.library_cpu / kGoalRowsPerSecond, x.http, rows / x.http,
            rows / x.http / kGoalRowsPerSecond, rows / x.http_cpu,
            rows / x.http_cpu / kGoalRowsPerSecond, x.http / x.library,
            static_cast<double>(x.rss_growth_kb) / 1024);
    }
}

// 0.4 s at the small size and 4.4 s at the large one print as 11.0x, slightly worse than linear.
void print_ratio(const char* backend, const std::array<Figures, 3>& small,
                 const std::array<Figures, 3>& large) {
    for (size_t f = 0; f < kFormats.size(); ++f) {
        std::printf(
            "%-10s 1M/100k  %-7s library %5.1fx  server %5.1fx (linear: 10x)  server peak "
            "growth %.1f MB vs %.1f MB (goal: the same)\n",
            backend, kFormats[f].name, large[f].library / small[f].library,
            large[f].http / small[f].http, static_cast<double>(large[f].rss_growth_kb) / 1024,
            static_cast<double>(small[f].rss_growth_kb) / 1024);
    }
}

void run(const char* backend, const std::string& database, const fs::path& dir,
         const std::string& binary) {
    // The data directory is one level down, so the generated files, the assets directory and the
    // server log lie beside it and not in it.
    const fs::path data_dir = dir / "data";
    fs::create_directories(data_dir);
    auto ledger = open_ledger(database, data_dir);
    if (!ledger) {
        std::printf("%-10s not measured: %s\n", backend, ledger.error().c_str());
        return;
    }
    int held = 0;
    auto start = Clock::now();
    if (!fill(**ledger, dir, held, kFileRows)) {
        return;
    }
    std::printf("%-10s filled to %d rows in %.1f s\n", backend, held, since(start));
    const auto small = measure(**ledger, binary, data_dir, database);
    print_size(backend, kFileRows, small);
    start = Clock::now();
    // `held` is at 100,000 here, so this adds nine files and the time printed is for those 900,000
    // rows.
    if (!fill(**ledger, dir, held, 10 * kFileRows)) {
        return;
    }
    std::printf("%-10s filled to %d rows in %.1f s more\n", backend, held, since(start));
    const auto large = measure(**ledger, binary, data_dir, database);
    print_size(backend, 10 * kFileRows, large);
    print_ratio(backend, small, large);
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering shows each result as it is ready, even when the output goes to a pipe or
    // file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    bool postgresql = false;
    std::string binary = tarvish::test::kServerBinary;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--postgresql") {
            postgresql = true;
        } else if (arg == "--server" && i + 1 < argc) {
            binary = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--postgresql] [--server PATH]\n", argv[0]);
            return 2;
        }
    }
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/tarvish-bench-exports-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const fs::path dir = pattern;
    fs::create_directories(dir / "sqlite");
    run("SQLite", "", dir / "sqlite", binary);
    if (postgresql) {
        // The cluster is held in this block so that it outlasts the run on its database.
        auto cluster = tarvish::test::PgCluster::start();
        // A cluster that failed to start is turned into a failed database result, so both errors
        // reach the one message below.
        auto database = cluster ? (*cluster)->create_database("bench")
                                : Result<std::string>(tarvish::fail(cluster.error()));
        fs::create_directories(dir / "postgresql");
        if (database) {
            run("PostgreSQL", *database, dir / "postgresql", binary);
        } else {
            std::printf("PostgreSQL not measured: %s\n", database.error().c_str());
        }
    }
    // With an error code remove_all reports a failure without throwing. The exit status is 0 even
    // if a backend could not be measured.
    std::error_code error;
    fs::remove_all(dir, error);
    return 0;
}
