// The reference server itself, running in this process on a free loopback port with a
// temporary data directory. Each input goes over a fresh connection, which is then
// half-closed: the server must answer well-formed HTTP or close, still answer afterwards,
// and leave the data directory holding exactly the files its answers name, each under a
// safe name and with its sidecar.
//
// An input that starts with "--" is a multipart body: its first line gives the boundary,
// and a fixed upload head with the right Content-Length is sent before it. Any other
// input is sent as it is, head and all, so folded headers, chunked bodies, wrong lengths
// and several requests on one connection are reached too.

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/utf8.h"
#include "http/server.h"
#include "storage/upload_store.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Far beyond any answer here; only a server that neither answers nor closes reaches it.
constexpr auto kAnswerDeadline = std::chrono::seconds(10);
// Small limits, so that fuzzed inputs reach the refusals as well as the stored uploads.
constexpr const char* kMaxUploadBytes = "8192";
constexpr const char* kMaxParts = "16";

struct Instance {
    fs::path root;
    fs::path data_dir;
    uint16_t port = 0;
    tarvish::server::Listener* listener = nullptr;
    std::thread thread;
};

Instance* g_instance = nullptr;
// The original standard error: libFuzzer is asked to silence the server's request log
// on fd 2, and the harness's own reports must still be seen.
int g_report_fd = 2;
// The kept-alive connection of the liveness check (see server_answers).
int g_alive_fd = -1;

// Bytes as a C string literal would show them, for the reports.
std::string escaped(std::string_view bytes, size_t limit = 4096) {
    std::string out;
    for (const char c : bytes.substr(0, limit)) {
        const auto byte = static_cast<uint8_t>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (byte < 0x20 || byte >= 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    if (bytes.size() > limit) {
        out += "...";
    }
    return out;
}

[[noreturn]] void fault(const std::string& what, std::string_view request,
                        std::string_view answer) {
    const std::string text = "fuzz_server: " + what + "\n--- request:\n" + escaped(request) +
                             "\n--- answer:\n" + escaped(answer) + "\n";
    [[maybe_unused]] const ssize_t written = ::write(g_report_fd, text.data(), text.size());
    __builtin_trap();
}

[[noreturn]] void setup_failure(const std::string& what) {
    const std::string text = "fuzz_server: cannot start: " + what + "\n";
    [[maybe_unused]] const ssize_t written = ::write(g_report_fd, text.data(), text.size());
    std::_Exit(1);
}

void write_file(const fs::path& path, std::string_view content) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(content.data(), 1, content.size(), file) != content.size()) {
        setup_failure("cannot write " + path.string());
    }
    std::fclose(file);
}

// A fresh Ed25519 signing key in PEM, so the harness needs no file of the source tree.
std::string new_signing_key() {
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    const std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    if (!key || !out ||
        PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
            1) {
        setup_failure("cannot make a signing key");
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

// A temporary directory, on tmpfs where there is one: every stored upload is flushed.
fs::path make_root() {
    std::string pattern = (fs::is_directory("/dev/shm") ? std::string("/dev/shm")
                                                        : fs::temp_directory_path().string()) +
                          "/tarvish-fuzz-server-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        setup_failure("cannot create a temporary directory");
    }
    return pattern;
}

// At exit the server stops as it would on a signal, before the process tears down what
// its threads use.
void stop_server() {
    if (g_instance) {
        if (g_alive_fd >= 0) {
            ::close(g_alive_fd);
        }
        g_instance->listener->stop();
        g_instance->thread.join();
        std::error_code ignored;
        fs::remove_all(g_instance->root, ignored);
    }
}

void start_server() {
    auto* instance = new Instance;
    instance->root = make_root();
    instance->data_dir = instance->root / "data";
    fs::create_directories(instance->data_dir);
    fs::create_directories(instance->root / "assets/providers/demo");
    write_file(instance->root / "assets/providers/demo/manifest.json", "{\"id\":\"demo\"}\n");
    write_file(instance->root / "key.pem", new_signing_key());

    std::promise<int> listening;
    auto port = listening.get_future();
    instance->thread = std::thread([instance, &listening] {
        std::vector<std::string> args = {
            "tarvish-upload-server",
            "--listen",
            "127.0.0.1:0",
            "--data-dir",
            instance->data_dir.string(),
            "--assets-dir",
            (instance->root / "assets").string(),
            "--key",
            (instance->root / "key.pem").string(),
            "--max-upload-bytes",
            kMaxUploadBytes,
            "--max-parts",
            kMaxParts,
            "--max-client-connections",
            "1000",
        };
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        bool told = false;
        const int status = tarvish::server::run(static_cast<int>(args.size()), argv.data(),
                                                [&](tarvish::server::Listener& listener) {
                                                    instance->listener = &listener;
                                                    told = true;
                                                    listening.set_value(listener.port());
                                                });
        if (!told) {
            listening.set_value(-status - 1);
        }
    });
    const int bound = port.get();
    if (bound <= 0) {
        instance->thread.join();
        setup_failure("the server did not start");
    }
    instance->port = static_cast<uint16_t>(bound);
    g_instance = instance;
    // A crash leaves the directory behind, with the ledger as the server had it.
    const std::string where = "fuzz_server: server on port " + std::to_string(bound) +
                              ", data in " + instance->data_dir.string() + "\n";
    [[maybe_unused]] const ssize_t written = ::write(g_report_fd, where.data(), where.size());
    std::atexit(stop_server);
}

struct Exchange {
    std::string answer;
    // The server reset the connection (it may close with request bytes unread).
    bool reset = false;
    bool timed_out = false;
};

// Milliseconds left until the deadline, at least 0.
int millis_until(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

bool wait_for(int fd, short events, Clock::time_point deadline) {
    pollfd item{fd, events, 0};
    const int timeout = millis_until(deadline);
    return timeout > 0 && ::poll(&item, 1, timeout) > 0;
}

// A new non-blocking connection to the server.
int connect_to_server(std::string_view request, Clock::time_point deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        fault("cannot create a socket", request, "");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(g_instance->port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        socklen_t length = sizeof error;
        if (error == EINPROGRESS && wait_for(fd, POLLOUT, deadline)) {
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        }
        if (error != 0) {
            ::close(fd);
            fault(std::string("the server takes no connection: ") + std::strerror(error), request,
                  "");
        }
    }
    return fd;
}

// Sends the request on a new connection, half-closes it and reads until the server
// closes, resets or lets the deadline pass.
Exchange exchange(std::string_view request) {
    Exchange result;
    const auto deadline = Clock::now() + kAnswerDeadline;
    const int fd = connect_to_server(request, deadline);
    size_t sent = 0;
    char buffer[16384];
    // Reads while sending too, so neither side can block on a full buffer.
    while (sent < request.size()) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            break;  // The server closed early; what it answered is read below.
        }
        pollfd item{fd, POLLOUT | POLLIN, 0};
        const int timeout = millis_until(deadline);
        if (timeout <= 0) {
            result.timed_out = true;
            ::close(fd);
            return result;
        }
        if (::poll(&item, 1, timeout) > 0 && (item.revents & POLLIN)) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got > 0) {
                result.answer.append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                result.reset = got < 0;
                break;
            }
        }
    }
    ::shutdown(fd, SHUT_WR);
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            result.answer.append(buffer, static_cast<size_t>(got));
            continue;
        }
        if (got == 0) {
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (wait_for(fd, POLLIN, deadline)) {
                continue;
            }
            result.timed_out = true;
            break;
        }
        result.reset = true;
        break;
    }
    ::close(fd);
    return result;
}

struct Answer {
    int status = 0;
    std::string body;
};

std::optional<uint64_t> number(std::string_view text) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != text.npos) {
        return std::nullopt;
    }
    return std::stoull(std::string(text));
}

// Splits the bytes into HTTP/1.1 answers. An answer cut short is accepted only when the
// connection was reset.
std::vector<Answer> parse_answers(const Exchange& got, std::string_view request) {
    std::vector<Answer> answers;
    std::string_view rest = got.answer;
    while (!rest.empty()) {
        const size_t head_end = rest.find("\r\n\r\n");
        if (head_end == rest.npos) {
            if (got.reset) {
                break;
            }
            fault("an answer without a complete head", request, got.answer);
        }
        const std::string_view head = rest.substr(0, head_end);
        // "HTTP/1.1 200 OK"; the reason phrase may be empty.
        const bool status_line = head.starts_with("HTTP/1.1 ") && head.size() >= 12 &&
                                 number(head.substr(9, 3)) &&
                                 (head.size() == 12 || head[12] == ' ' || head[12] == '\r');
        if (!status_line) {
            fault("an answer without a status line", request, got.answer);
        }
        Answer answer;
        answer.status = static_cast<int>(*number(head.substr(9, 3)));
        std::optional<uint64_t> length;
        size_t line = head.find("\r\n");
        while (line != head.npos) {
            const size_t next = head.find("\r\n", line + 2);
            const std::string_view field =
                head.substr(line + 2, next == head.npos ? head.npos : next - line - 2);
            constexpr std::string_view kLength = "content-length:";
            if (field.size() > kLength.size() &&
                strncasecmp(field.data(), kLength.data(), kLength.size()) == 0) {
                std::string_view value = field.substr(kLength.size());
                value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
                length = number(value);
                if (!length) {
                    fault("an answer with a malformed Content-Length", request, got.answer);
                }
            }
            line = next;
        }
        rest.remove_prefix(head_end + 4);
        // An answer to HEAD announces a length but brings no body.
        const bool to_head =
            request.find("HEAD") != request.npos && (rest.empty() || rest.starts_with("HTTP/1.1 "));
        const bool bodiless =
            answer.status < 200 || answer.status == 204 || answer.status == 304 || to_head;
        if (bodiless) {
            answers.push_back(std::move(answer));
            continue;
        }
        if (!length) {
            fault("an answer without a Content-Length", request, got.answer);
        }
        if (rest.size() < *length) {
            if (got.reset) {
                break;
            }
            fault("an answer shorter than its Content-Length", request, got.answer);
        }
        answer.body = std::string(rest.substr(0, *length));
        rest.remove_prefix(*length);
        answers.push_back(std::move(answer));
    }
    return answers;
}

// The name before a collision suffix (" (2)" before the extension, or at the end).
std::string_view unnumbered(std::string_view name) {
    const size_t dot = name.rfind('.');
    const size_t end = dot == name.npos || dot == 0 ? name.size() : dot;
    const std::string_view stem = name.substr(0, end);
    const size_t open = stem.rfind(" (");
    if (open == stem.npos || !stem.ends_with(')') ||
        !number(stem.substr(open + 2, stem.size() - open - 3))) {
        return name;
    }
    static thread_local std::string joined;
    joined = std::string(name.substr(0, open)) + std::string(name.substr(end));
    return joined;
}

void check_name(const std::string& name, std::string_view request, std::string_view answer) {
    if (name.empty() || name.front() == '.') {
        fault("a stored name with a leading dot: " + escaped(name), request, answer);
    }
    if (name.find('/') != name.npos || name.find('\\') != name.npos) {
        fault("a stored name with a path separator: " + escaped(name), request, answer);
    }
    if (tarvish::decode_utf8_lossy(name) != name) {
        fault("a stored name that is not UTF-8: " + escaped(name), request, answer);
    }
    for (const char c : name) {
        if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F) {
            fault("a stored name with a control character: " + escaped(name), request, answer);
        }
    }
    if (name.ends_with(".meta.json")) {
        fault("a stored name with a sidecar's ending: " + escaped(name), request, answer);
    }
    if (unnumbered(name).size() > tarvish::server::kMaxNameBytes) {
        fault("a stored name longer than the limit: " + escaped(name), request, answer);
    }
}

// Every entry of the data directory but the ledger's database.
std::map<std::string, fs::directory_entry> data_entries() {
    std::map<std::string, fs::directory_entry> entries;
    for (const auto& entry : fs::directory_iterator(g_instance->data_dir)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(".ledger.sqlite3")) {
            entries.emplace(name, entry);
        }
    }
    return entries;
}

std::string read_file(const fs::path& path) {
    std::string content;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
            content.append(buffer, got);
        }
        std::fclose(file);
    }
    return content;
}

// What the answers say was stored must be exactly what the data directory holds.
void check_data_dir(const std::vector<Answer>& answers, std::string_view request,
                    std::string_view answer_bytes) {
    std::map<std::string, uint64_t> named;
    for (const auto& answer : answers) {
        const json body = json::parse(answer.body, nullptr, false);
        if (!body.is_object() || !body.contains("stored")) {
            continue;
        }
        if (answer.status >= 400 && answer.status < 500) {
            fault("a refused upload that names stored files", request, answer_bytes);
        }
        for (const auto& item : body["stored"]) {
            const std::string name = item.value("name", "");
            if (!named.emplace(name, item.value("bytes", uint64_t{0})).second) {
                fault("one stored name given twice: " + escaped(name), request, answer_bytes);
            }
        }
    }
    const auto entries = data_entries();
    for (const auto& [name, entry] : entries) {
        if (name.ends_with(".meta.json")) {
            if (!entries.contains(name.substr(0, name.size() - 10))) {
                fault("a sidecar without its file: " + escaped(name), request, answer_bytes);
            }
            continue;
        }
        const auto said = named.find(name);
        if (said == named.end()) {
            fault("an entry no answer names: " + escaped(name), request, answer_bytes);
        }
        if (!entry.is_regular_file() || entry.is_symlink()) {
            fault("a stored entry that is not a plain file: " + escaped(name), request,
                  answer_bytes);
        }
        const auto sidecar = entries.find(name + ".meta.json");
        if (sidecar == entries.end()) {
            fault("a stored file without its sidecar: " + escaped(name), request, answer_bytes);
        }
        const json meta = json::parse(read_file(sidecar->second.path()), nullptr, false);
        const uint64_t size = entry.file_size();
        if (!meta.is_object() || meta.value("stored", "") != name ||
            meta.value("bytes", ~uint64_t{0}) != size || said->second != size) {
            fault("a sidecar that does not match its file: " + escaped(name), request,
                  answer_bytes);
        }
    }
    for (const auto& [name, bytes] : named) {
        check_name(name, request, answer_bytes);
        if (!entries.contains(name)) {
            fault("an answer names a file that is not stored: " + escaped(name), request,
                  answer_bytes);
        }
    }
    // Nothing may appear beside the data directory either.
    size_t beside = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(g_instance->root)) {
        ++beside;
    }
    if (beside != 3) {
        fault("an entry outside the data directory", request, answer_bytes);
    }
}

void clear_data_dir() {
    for (const auto& [name, entry] : data_entries()) {
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
}

// The liveness check goes over one kept-alive connection, so that it costs the server
// no new thread; a new one is opened whenever the server has ended the last. A server
// that stops taking connections is caught by the next input's connection.
bool server_answers() {
    static constexpr std::string_view kRequest =
        "GET /static/ledger.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto deadline = Clock::now() + kAnswerDeadline;
        if (g_alive_fd < 0) {
            g_alive_fd = connect_to_server(kRequest, deadline);
        }
        std::string answer;
        if (::send(g_alive_fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(kRequest.size())) {
            char buffer[4096];
            std::optional<size_t> total;
            while (!total || answer.size() < *total) {
                const ssize_t got = ::recv(g_alive_fd, buffer, sizeof buffer, 0);
                if (got > 0) {
                    answer.append(buffer, static_cast<size_t>(got));
                } else if (got < 0 && (errno == EAGAIN || errno == EINTR) &&
                           wait_for(g_alive_fd, POLLIN, deadline)) {
                    continue;
                } else {
                    break;
                }
                const size_t head_end = answer.find("\r\n\r\n");
                const size_t length = answer.find("Content-Length: ");
                if (!total && head_end != answer.npos && length < head_end) {
                    total = head_end + 4 + std::stoul(answer.substr(length + 16, 12));
                }
            }
            if (total && answer.size() == *total) {
                return answer.starts_with("HTTP/1.1 200 ");
            }
        }
        // The server ended the kept-alive connection (idle, or its request limit): again
        // on a new one.
        ::close(g_alive_fd);
        g_alive_fd = -1;
        if (!answer.empty()) {
            return false;
        }
    }
    return false;
}

std::string request_for(std::string_view input) {
    if (!input.starts_with("--")) {
        return std::string(input);
    }
    const size_t end = input.find_first_of("\r\n");
    const std::string_view boundary = input.substr(2, end == input.npos ? input.npos : end - 2);
    return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Content-Type: multipart/form-data; boundary=" +
           std::string(boundary) + "\r\nContent-Length: " + std::to_string(input.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(input);
}

}  // namespace

// Every connection is a thread of the server; without stack-use-after-return frames a
// new thread costs far less.
extern "C" const char* __asan_default_options() {
    return "detect_stack_use_after_return=0";
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    g_report_fd = ::dup(2);
    if (g_report_fd < 0) {
        g_report_fd = 2;
    }
    // Defaults for this target, each unless given on the command line. The server logs
    // every request on standard error: libFuzzer silences it, keeping its own and the
    // sanitizers' reports. Leaks are checked at exit, once the server has stopped: the
    // check after each input, run while a server thread may still be finishing an
    // answer, reports that answer's objects as leaked.
    static std::vector<char*> args(*argv, *argv + *argc);
    static char mask[] = "-close_fd_mask=2";
    static char leaks[] = "-detect_leaks=0";
    for (char* flag : {mask, leaks}) {
        const std::string_view name(flag, std::string_view(flag).find('=') + 1);
        bool given = false;
        for (int i = 1; i < *argc; ++i) {
            given = given || std::string_view((*argv)[i]).starts_with(name);
        }
        if (!given) {
            args.push_back(flag);
        }
    }
    *argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    *argv = args.data();
    start_server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string request =
        request_for(std::string_view(reinterpret_cast<const char*>(data), size));
    const Exchange got = exchange(request);
    if (got.timed_out) {
        fault("the server neither answered nor closed the connection", request, got.answer);
    }
    const auto answers = parse_answers(got, request);
    // The harness holds no connection open, so the connection caps are never reached.
    if (!answers.empty() && answers.front().status == 503) {
        fault("the server counts ended connections as open", request, got.answer);
    }
    check_data_dir(answers, request, got.answer);

    if (!server_answers()) {
        fault("the server no longer answers", request, got.answer);
    }
    clear_data_dir();
    return 0;
}
