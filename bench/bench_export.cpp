// The export targets in one table: upload_file called from a real page with a 10 MB and
// a 36 MB file, each next to its reference measured in the same run (the page's own
// JSON.stringify of the same array plus a plain libcurl POST of the same body), in
// interleaved pairs; the memory of the UI and web processes during a 36 MB export; the
// longest main-loop stall during it next to the idle stall of the same meter; a 100 MB
// file; and the start-up of the application's window next to a bare WebKitGTK window.
// Prints figures; asserts nothing. Needs a display.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <glib.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/multipart.h"
#include "lib/app.h"
#include "lib/pattern_records.h"
#include "main_loop_probe.h"
#include "net/curl_ptr.h"
#include "net/http.h"
#include "shell/shell.h"
#include "support/multipart_body.h"

extern char** environ;

namespace {

using namespace tarvish;
using Clock = std::chrono::steady_clock;

bench::StallMeter g_stall;
// An odd number, so each median over a full set of pairs is a value that was measured.
constexpr int kPairs = 7;

// A local server that reads each request whole, keeps nothing and answers 200, so that
// neither the server nor what it received counts in this process's memory.
class DiscardingServer {
public:
    // The zeroed address asks for port 0, so the system picks a free one and getsockname reads it
    // back. The socket listens before the constructor returns, so a client that connects early
    // waits in the backlog instead of being refused.
    DiscardingServer() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_fd, 16);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    // The shutdown makes the accept4 that serve() waits in fail, which ends the thread. Joining
    // first would wait forever.
    ~DiscardingServer() {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_thread.join();
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    // Serves one connection at a time and closes it after a single answer, so requests need no
    // separation within a connection. A failing accept4 is the signal to stop.
    void serve() {
        std::vector<char> buffer(256 * 1024);
        for (;;) {
            int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                return;
            }
            std::string head;
            size_t body_left = 0;
            bool in_body = false;
            for (;;) {
                ssize_t n = ::read(client, buffer.data(), buffer.size());
                if (n <= 0) {
                    break;
                }
                size_t used = 0;
                if (!in_body) {
                    head.append(buffer.data(), static_cast<size_t>(n));
                    // The header can arrive in several reads, so the pieces are collected until
                    // the blank line shows up.
                    size_t end = head.find("\r\n\r\n");
                    if (end == std::string::npos) {
                        continue;
                    }
                    std::string lower = head.substr(0, end);
                    // Header names may come in any case. After lowering, at + 15 skips
                    // "content-length:" and stoull passes over the space, so "Content-Length: 512"
                    // gives 512.
                    std::ranges::transform(lower, lower.begin(), ::tolower);
                    size_t at = lower.find("content-length:");
                    body_left = at == std::string::npos ? 0 : std::stoull(lower.substr(at + 15));
                    // What follows the blank line in the same read already belongs to the body:
                    // with 200 bytes collected and the blank line at 150, have is 46. Taking the
                    // smaller of the two keeps the unsigned body_left from wrapping.
                    const size_t have = head.size() - end - 4;
                    used = static_cast<size_t>(n);
                    body_left -= std::min(body_left, have);
                    in_body = true;
                } else {
                    used = std::min(body_left, static_cast<size_t>(n));
                    body_left -= used;
                }
                // Tested after the header read as well, so a request with no body or no length is
                // answered at once. The answer waits for the last body byte, so the client's time
                // includes sending it whole.
                if (body_left == 0) {
                    // content-length counts the 6 bytes of "stored"; the write leaves out the
                    // array's closing zero byte.
                    static constexpr char kAnswer[] =
                        "HTTP/1.1 200 OK\r\ncontent-length: 6\r\nconnection: close\r\n\r\nstored";
                    (void)!::write(client, kAnswer, sizeof kAnswer - 1);
                    break;
                }
            }
            ::close(client);
        }
    }

    int m_fd = -1;
    // Set before the thread starts and not changed later, so base_url() can be called from other
    // threads.
    uint16_t m_port = 0;
    std::thread m_thread;
};

// libcurl takes any other count than the one it offered as a write error and ends the transfer.
size_t discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

// Sends the finished body with a new handle, so connecting is part of the time. Returns -1 when
// the transfer fails, which exports() tests for; an HTTP error status would still count as sent.
double plain_post_ms(const std::string& url, const std::vector<uint8_t>& body) {
    tarvish::curl::Easy curl(curl_easy_init());
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: multipart/form-data; boundary=----tarvish-upload-boundary");
    // The empty value removes the Expect header that libcurl may add to a large POST.
    // DiscardingServer sends no interim answer, so libcurl would otherwise pause before the body
    // and the reference would look slower.
    headers = curl_slist_append(headers, "Expect:");
    // libcurl does not copy the header list, so its owner has to live until the transfer is over.
    tarvish::curl::HeaderList list(headers);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer and does not copy the bytes, so body must stay unchanged until
    // curl_easy_perform returns. The explicit size is needed because the body holds zero bytes,
    // where a string length would stop.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, discard);
    const auto start = Clock::now();
    const bool sent = curl_easy_perform(curl.get()) == CURLE_OK;
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return sent ? ms : -1;
}

// Resident bytes of a process, 0 once it is gone.
size_t resident_bytes(pid_t pid) {
    // statm counts in pages and its second field is the resident part: 25,600 pages of 4,096 bytes
    // are 104,857,600 bytes. If the file cannot be opened, both numbers stay 0.
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    size_t total = 0;
    size_t resident = 0;
    statm >> total >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// The web processes this process started.
std::vector<pid_t> web_processes() {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        // Process directories have numeric names; the other entries of /proc are passed over.
        const std::string name = entry.path().filename();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The program name stands in parentheses and may itself contain spaces or parentheses, so
        // the fields are read from the last one on.
        const size_t close = line.rfind(')');
        // The kernel keeps 15 characters of a program name, so the last "s" of WebKitWebProcess is
        // missing here.
        if (close == std::string::npos || line.find("WebKitWebProces") == std::string::npos) {
            continue;
        }
        char state = 0;
        int parent = 0;
        // The state and the parent's id follow the name: "4242 (WebKitWebProces) S 4100" has
        // parent 4100. Direct children of this process are taken, so web processes of other
        // programs do not count.
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
            parent == ::getpid()) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

// Samples the resident memory of this process and its web processes every millisecond
// and keeps the largest sum.
class MemorySampler {
public:
    // The list of processes is fixed before the thread starts, so now() can run on both threads
    // without a lock. A web process started later is not counted.
    explicit MemorySampler(std::vector<pid_t> pids) : m_pids(std::move(pids)) {
        m_pids.push_back(::getpid());
        m_thread = std::thread([this] {
            while (!m_stop) {
                // The sampling thread is the one writer of m_peak, so reading, comparing and
                // storing in separate steps loses nothing.
                m_peak = std::max(m_peak.load(), now());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~MemorySampler() { stop(); }
    size_t now() const {
        size_t sum = 0;
        for (pid_t pid : m_pids) {
            sum += resident_bytes(pid);
        }
        return sum;
    }
    size_t stop() {
        // The destructor calls stop() again after an explicit stop; the thread is then no longer
        // joinable and the peak is simply returned.
        if (m_thread.joinable()) {
            m_stop = true;
            m_thread.join();
        }
        return m_peak;
    }

private:
    std::vector<pid_t> m_pids;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_peak{0};
    std::thread m_thread;
};

// Sorts its own copy, so the caller's order stays. An even count gives the mean of the middle two:
// 1, 2, 4, 9 gives 3. An empty list gives 0.
double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::ranges::sort(values);
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Starts a program and waits until it has ended; the wall time in milliseconds.
double run_program_ms(const std::string& path) {
    const auto start = Clock::now();
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) {
        return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // A program that was killed or ended with a nonzero status gives -1, so a failed start is not
    // taken for a quick one.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

struct Row {
    std::string figure;
    std::string value;
    std::string reference;
    std::string target;
};

// Filled by startup() before the driver thread exists, then by that thread, and printed after it
// is joined, so it needs no lock.
std::vector<Row> g_rows;

void row(std::string figure, std::string value, std::string reference, std::string target) {
    g_rows.push_back({std::move(figure), std::move(value), std::move(reference), std::move(target)});
}

// fixed(0.4567, 2, " x") gives "0.46 x"; text beyond 63 characters is cut off.
std::string fixed(double value, int decimals, const char* unit) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f%s", decimals, value, unit);
    return buffer;
}

std::string g_label = "provider-bench";

// The script has to return a single number. A script error is passed on, and an answer stod cannot
// read becomes an error that quotes its first 200 characters.
Result<double> page_ms(const std::string& script) {
    auto value = bench::evaluate(g_label, script);
    if (!value) {
        return fail(value.error());
    }
    try {
        return std::stod(*value);
    } catch (...) {
        return fail("the page answered " + value->substr(0, 200));
    }
}

// Clearing the old array first lets the page free it before the new one is allocated. exports()
// uses the same formula, so both sides send the same bytes: i = 40 gives 280 & 255 = 24.
std::string fill_script(size_t count) {
    return "window.benchData = null; window.benchData = new Array(" + std::to_string(count) +
           "); for (let i = 0; i < benchData.length; i++) benchData[i] = (i * 7) & 255; return 0;";
}

// The page's own clock runs from the call until its promise resolves, so turning the array into a
// message is included, as it is in the reference.
std::string export_script(const std::string& server_url) {
    return "const t0 = performance.now();"
           "await window.__BRIDGE__.core.invoke('upload_file', {serverUrl: '" +
           server_url +
           "', filename: 'bench.csv', data: window.benchData});"
           "return performance.now() - t0;";
}

// Fills the page's array once per size, then measures the reference, the idle stall and the export
// in turn for each pair. The first failure ends that size and replaces its figures with one row.
void exports(const DiscardingServer& server) {
    for (size_t megabytes : {size_t{10}, size_t{36}}) {
        const size_t count = megabytes * 1'000'000;
        std::vector<uint8_t> data(count);
        for (size_t i = 0; i < count; ++i) {
            data[i] = static_cast<uint8_t>((i * 7) & 255);
        }
        const std::vector<uint8_t> body = multipart::build_body("bench.csv", data);
        data = {};
        if (auto filled = bench::evaluate(g_label, fill_script(count)); !filled) {
            row(std::to_string(megabytes) + " MB export", "failed: " + filled.error(), "", "");
            continue;
        }
        std::vector<double> ratios;
        std::vector<double> ours;
        std::vector<double> references;
        std::vector<double> stalls;
        std::vector<double> idle_stalls;
        std::vector<double> memory;
        std::string failure;
        // Listed once the window is open and its array filled, so the page's process already
        // exists.
        const auto web = web_processes();
        for (int pair = 0; pair < kPairs && failure.empty(); ++pair) {
            // The reference: the page's own JSON.stringify, then a plain POST of the body.
            auto stringify = page_ms(
                "const t0 = performance.now(); const text = JSON.stringify(window.benchData);"
                "const t = performance.now() - t0; if (text.length < 2) throw 0; return t;");
            const double post = plain_post_ms(server.base_url() + "/upload", body);
            if (!stringify || post < 0) {
                failure = stringify ? "plain POST failed" : stringify.error();
                break;
            }
            const double reference = *stringify + post;

            // Half a second without a call gives the idle stall just before the export it is
            // compared with.
            g_stall.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            idle_stalls.push_back(g_stall.longest_stall_ms());

            MemorySampler sampler(web);
            // The page's array and the prepared body already exist at this point, so they belong
            // to the baseline and not to the export's memory.
            const size_t before = sampler.now();
            g_stall.reset();
            auto exported = page_ms(export_script(server.base_url()));
            stalls.push_back(g_stall.longest_stall_ms());
            const size_t peak = sampler.stop();
            if (!exported) {
                failure = exported.error();
                break;
            }
            // The test keeps the unsigned difference from wrapping when the peak is not above the
            // baseline. 72,000,000 extra bytes for a 36,000,000-byte file give 2.0.
            memory.push_back(static_cast<double>(peak > before ? peak - before : 0) /
                             static_cast<double>(count));
            ours.push_back(*exported);
            references.push_back(reference);
            // Both halves of a ratio come from the same pair, so a slow spell of the machine tends
            // to affect both. The table shows the median of these ratios, not the ratio of the two
            // medians.
            ratios.push_back(*exported / reference);
        }
        const std::string name = std::to_string(megabytes) + " MB export";
        if (!failure.empty()) {
            row(name, "failed: " + failure, "", "");
            continue;
        }
        row(name + " (median of " + std::to_string(kPairs) + " pairs)",
            fixed(median(ours), 0, " ms"), fixed(median(references), 0, " ms"),
            "");
        row("  ratio to the reference", fixed(median(ratios), 2, " x"),
            "stringify + curl POST", "<= 0.5 x");
        if (megabytes == 36) {
            row("36 MB export: peak memory above the page's array", fixed(median(memory), 2, " x file"),
                "UI + web process", "<= 2.5 x");
            row("36 MB export: longest main-loop stall", fixed(median(stalls), 1, " ms"),
                "idle " + fixed(median(idle_stalls), 1, " ms"), "<= idle + 5 ms");
        }
    }
    // Lets the page free the last array before large_file() fills one of 100,000,000 values.
    bench::evaluate(g_label, "window.benchData = null; return 0;");
}

// A single export without a reference: the question is whether it completes, and the time is given
// for information.
void large_file(const DiscardingServer& server) {
    const size_t count = 100'000'000;
    if (auto filled = bench::evaluate(g_label, fill_script(count)); !filled) {
        row("100 MB export", "failed: " + filled.error(), "", "works");
        return;
    }
    auto exported = page_ms(export_script(server.base_url()));
    // Sent whether or not the export worked, so the array is dropped in both cases.
    bench::evaluate(g_label, "window.benchData = null; return 0;");
    row("100 MB export", exported ? fixed(*exported, 0, " ms") : "failed: " + exported.error(),
        "", "works");
}

// The server lives in this function, so it outlasts the exports and is stopped when the function
// returns. Both ways out call shell::quit(), without which main would not get to its join.
void drive() {
    DiscardingServer server;
    // Recorded before the window with this label opens, so they are in place for its first call;
    // main's on_window_destroyed handler drops them.
    app::record_patterns(g_label, {{"tarvish://localhost/*"}, server.base_url()});
    if (auto opened = bench::open_page_window(g_label); !opened) {
        std::printf("cannot open the window: %s\n", opened.error().c_str());
        shell::quit();
        return;
    }
    exports(server);
    large_file(server);
    shell::quit();
}

// Start-up: the application's window on the Launcher page, next to a bare WebKitGTK
// window on a page of its own, each program ending once its page has loaded.
void startup() {
    // The link leads to the running program, so its two companions are found beside it whatever
    // the working directory is.
    const auto self = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    const std::string app = self / "startup_app";
    const std::string bare = self / "startup_bare";
    std::vector<double> ratios;
    std::vector<double> ours;
    std::vector<double> references;
    for (int pair = 0; pair < kPairs; ++pair) {
        const double a = run_program_ms(app);
        const double b = run_program_ms(bare);
        // One failed start discards the pairs before it too, leaving a single failed row instead
        // of a median over fewer pairs.
        if (a < 0 || b < 0) {
            row("start-up", "failed", "", "");
            return;
        }
        ours.push_back(a);
        references.push_back(b);
        ratios.push_back(a / b);
    }
    row("start-up to the loaded Launcher page", fixed(median(ours), 0, " ms"),
        "bare window " + fixed(median(references), 0, " ms"), "");
    row("  ratio to the bare window", fixed(median(ratios), 2, " x"), "", "about 1 x");
}

}  // namespace

// The start-up programs run to their end before this process starts its own shell, so the two
// measurements do not overlap. The table is printed after the driver is joined, when no more rows
// can arrive.
int main() {
    net::global_init();
    startup();

    shell::AppOptions options;
    options.keep_running_without_windows = true;
    // The application's own handler answers the page, so the export figures cover the real
    // upload_file command.
    options.command_handler = app::handle_call;
    options.on_window_destroyed = [](const std::string& label) { app::drop_patterns(label); };
    g_stall.start();
    std::thread driver(drive);
    auto status = shell::run(std::move(options));
    driver.join();
    if (!status) {
        std::printf("shell failed: %s\n", status.error().c_str());
        return 1;
    }
    std::printf("%-52s %-18s %-26s %s\n", "figure", "measured", "reference", "target");
    for (const Row& r : g_rows) {
        std::printf("%-52s %-18s %-26s %s\n", r.figure.c_str(), r.value.c_str(),
                    r.reference.c_str(), r.target.c_str());
    }
    return 0;
}
