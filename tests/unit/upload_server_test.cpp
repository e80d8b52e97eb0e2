// The reference Upload server, run as its built binary on a free port with
// temporary directories, driven with the application's own upload command and HTTP
// client, and with raw bytes where a malformed or hostile request is the point.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/args.h"
#include "core/base64.h"
#include "core/multipart.h"
#include "lib/app.h"
#include "net/http.h"
#include "providers/providers.h"
#include "support/multipart_body.h"
#include "support/raw_http_server.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using tarvish::test::kServerBinary;
using tarvish::test::run_server;
using tarvish::test::ServerProcess;
// Only one test uses this tool, and it first checks that the file exists, so a build without the
// tool still runs the rest of that test.
const std::string kSignBinary = std::string(TARVISH_BINARY_DIR) + "/tools/sign/tarvish-sign";

// A file that cannot be opened reads as an empty string, so callers cannot tell a missing file
// from an empty one by the result alone. Binary mode keeps CR LF pairs as they are.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes the parent folders first, because an ofstream does not create them, and replaces old
// content. The explicit length keeps NUL bytes in the content.
void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string test_public_key_hex() {
    std::string hex = read_file(std::string(TARVISH_FIXTURES_DIR) + "/keys/test-asset-key.pub.hex");
    // Cuts everything after the last character that is not a space, CR or LF, since the key file
    // may end in a line break. On an all-blank text the search gives npos, npos + 1 is 0, and the
    // whole string is erased.
    hex.erase(hex.find_last_not_of(" \r\n") + 1);
    return hex;
}

// Repeats a whole string, which the (count, char) constructor of std::string cannot do for a
// character of several UTF-8 bytes. A count of 0 gives an empty string.
std::string many(std::string_view text, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out += text;
    }
    return out;
}

std::vector<uint8_t> to_bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

std::string as_text(const std::vector<uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// The HTTP client's global set-up, before any test starts a thread.
class NetEnvironment : public ::testing::Environment {
public:
    void SetUp() override { tarvish::net::global_init(); }
};
// The variable exists only so that its initialiser registers the environment before main runs.
// GoogleTest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] const auto* const kNetEnvironment =
    ::testing::AddGlobalTestEnvironment(new NetEnvironment);

// Posts the application's own upload body with the application's HTTP client.
tarvish::Result<tarvish::net::Response> upload(const ServerProcess& server,
                                               std::string_view filename, std::string_view data) {
    tarvish::net::Request request;
    request.method = "POST";
    request.url = server.url() + "/upload";
    // The header and the body both come from the multipart module, so the boundary announced here
    // is the one that build_body writes between the parts.
    request.headers.push_back({"Content-Type", std::string(tarvish::multipart::kContentType)});
    const auto bytes = to_bytes(data);
    request.body = tarvish::multipart::build_body(filename, bytes);
    // An HTTP error such as 413 still comes back as a Response with its status; the Result is an
    // error only when no answer was received. Tests that need the status use this helper rather
    // than app_upload.
    return tarvish::net::send(std::move(request));
}

// The application's upload command itself, called as a page's call would reach it.
tarvish::Result<std::string> app_upload_to(std::string_view server_url, std::string_view filename,
                                           std::string_view data) {
    // The page passes file content as a JSON array of numbers, one for each byte. The name goes in
    // as a JSON string, so it has to be valid UTF-8 or dump() throws.
    json args = {{"serverUrl", server_url}, {"filename", filename}, {"data", json::array()}};
    for (const char c : data) {
        // Without the cast, a byte above 0x7F would become a negative number where char is signed:
        // 0xC3 would be sent as -61 instead of 195.
        args["data"].push_back(static_cast<uint8_t>(c));
    }
    const tarvish::CallArgs call{tarvish::CallArgs::Kind::Json, tarvish::Payload(args.dump()), 0};
    return tarvish::app::upload_file(call, std::string(server_url));
}

tarvish::Result<std::string> app_upload(const ServerProcess& server, std::string_view filename,
                                        std::string_view data) {
    return app_upload_to(server.url(), filename, data);
}

// Appends the path to the server's URL unchanged and leaves the method at the default of Request.
// Paths with dot segments need raw_exchange instead, because this client resolves them before
// sending.
tarvish::Result<tarvish::net::Response> get(const ServerProcess& server, std::string_view path) {
    tarvish::net::Request request;
    request.url = server.url() + std::string(path);
    return tarvish::net::send(std::move(request));
}

// A connection from the given loopback address (all of 127.0.0.0/8 is this machine),
// so a test can stand for several clients.
int connect_from(std::string_view source, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one and several connections can share one
    // source address.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, std::string(source).c_str(), &local.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        // A caller gets -1 when either the bind or the connect fails. dribble accepts that value
        // and reports a connection that the server never closed.
        return -1;
    }
    return fd;
}

// Sends raw request bytes on a new connection and returns the whole answer.
std::string raw_exchange(uint16_t port, std::string_view request) {
    // Sends everything first and then reads until the server closes, so a request has to ask for
    // "Connection: close"; otherwise the read loop would wait for as long as the server keeps the
    // connection open.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        // An empty answer stands for a failed connection, and status_of turns it into 0, which no
        // test expects.
        return {};
    }
    size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL makes a write to a closed connection fail with an error. Without it SIGPIPE
        // would end the whole test process.
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            // The server may refuse a request and close before it has read all of it, as with a
            // body that is too large. Sending stops there, but the loop below still collects the
            // answer already sent.
            break;
        }
        sent += static_cast<size_t>(n);
    }
    std::string answer;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        answer.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return answer;
}

int status_of(std::string_view answer) {
    // "HTTP/1.1 " is nine characters long, so the three from index 9 are the status: "HTTP/1.1 413
    // Payload Too Large" gives 413. Any other text, including an empty answer, gives 0.
    return answer.starts_with("HTTP/1.1 ") ? std::stoi(std::string(answer.substr(9, 3))) : 0;
}

// Content-Length is the true size of the body even when the multipart framing inside is broken, so
// a refusal comes from the framing and not from an incomplete HTTP request.
std::string post_raw(uint16_t port, std::string_view content_type, std::string_view body) {
    std::string request = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    request += "Content-Type: " + std::string(content_type) + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    request += body;
    return raw_exchange(port, request);
}

json stored_entry(const std::string& text) {
    const json answer = json::parse(text);
    // The ASSERT macros work only in functions that return void, so a wrong count is recorded with
    // EXPECT here. The answer is streamed into the message to show what the server stored instead.
    EXPECT_EQ(answer["stored"].size(), 1u) << answer;
    return answer["stored"][0];
}

std::string random_bytes(size_t size, unsigned seed) {
    // The standard fixes the output of mt19937 for a given seed, so the same seed gives the same
    // bytes in each run and a failure can be repeated.
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(engine() & 0xFF);
    }
    return bytes;
}

TEST(UploadServer, StoresTheApplicationsUploadByteExact) {
    ServerProcess server;
    // Built from three parts: all 256 byte values once, text that resembles multipart framing, and
    // a long random tail. A text conversion, an early delimiter match or a lost buffer would each
    // change the stored file.
    std::string binary;
    for (int i = 0; i < 256; ++i) {
        binary += static_cast<char>(i);
    }
    // Bytes that look like the multipart framing, short of a real delimiter, are data.
    const std::string boundary(tarvish::multipart::kBoundary);
    // The first lookalike has the whole boundary but follows byte 0xFF, where a real delimiter
    // needs a line break before it. The second follows a line break but carries only the first 20
    // characters of the boundary. The third has the dashes alone.
    binary += "--" + boundary + "\r\n\r\n--" + boundary.substr(0, 20) + "\r\n--\r\n";
    // 3 * 1024 * 1024 + 7 is 3145735, an odd length, so the data cannot end exactly on the edge of
    // a buffer of even size.
    binary += random_bytes(3 * 1024 * 1024 + 7, 1);
    const struct {
        std::string filename;
        std::string data;
    } cases[] = {
        {"wise-transactions-1700000000000.csv", "Date,Amount\r\n2024-01-02,-12.50\r\n"},
        {"scrape-diagnostics-wise-1700000000001.json", "{\"steps\":[]}\n"},
        {"empty.csv", ""},
        {"binary.bin", binary},
        {"\xc3\xbc"
         "bersicht \xe2\x82\xac.csv",
         "x"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.filename);
        auto answer = app_upload(server, item.filename, item.data);
        ASSERT_TRUE(answer) << answer.error();
        const json entry = stored_entry(*answer);
        EXPECT_EQ(entry["field"], "files");
        EXPECT_EQ(entry["original"], item.filename);
        EXPECT_EQ(entry["name"], item.filename);
        EXPECT_EQ(entry["bytes"], item.data.size());
        // EXPECT_EQ would print both contents on failure, here up to 3 MB of binary data.
        // Comparing first and checking the bool keeps the report short.
        EXPECT_TRUE(read_file(server.data_dir() / item.filename) == item.data);
        const json meta =
            json::parse(read_file(server.data_dir() / (item.filename + ".meta.json")));
        EXPECT_EQ(meta["original"], item.filename);
        EXPECT_EQ(meta["bytes"], item.data.size());
    }
    // No temporary file is left behind.
    for (const auto& name : server.data_entries()) {
        EXPECT_FALSE(name.starts_with(".")) << name;
    }
    // One log line per request, and no uploaded content in the log.
    server.stop();
    // The log is read only after the stop, because its last expected line is the one the server
    // writes when it ends.
    std::istringstream log_lines(read_file(server.log_path()));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log_lines, line);) {
        lines.push_back(line);
    }
    // Five uploads give five request lines, and the line about stopping makes six. An extra line
    // of any kind fails here, before the lines are compared by index.
    ASSERT_EQ(lines.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_TRUE(lines[i].starts_with("127.0.0.1 POST /upload 200 in=")) << lines[i];
    }
    EXPECT_EQ(lines.back(), "tarvish-upload-server: stopped");
    const std::string log = read_file(server.log_path());
    // This date occurs in the content of the first case and in no file name, so finding it would
    // mean that uploaded data had reached the log.
    EXPECT_EQ(log.find("2024-01-02"), std::string::npos) << log;
}

// A name that tries to close the quotes and add part headers stays one name of one file.
TEST(UploadServer, NameWithQuoteAndLineBreaksStoresOneFile) {
    ServerProcess server;
    const std::string name =
        "a\"; filename=\"evil.csv\"\r\nContent-Type: text/html\r\n\r\n<b>x</b>.csv";
    // The application writes the quote, CR and LF of the name as %22, %0D and %0A in the part
    // header, so the server reads one unbroken filename value.
    auto answer = app_upload(server, name, "1,2\r\n");
    ASSERT_TRUE(answer) << answer.error();
    const json entry = stored_entry(*answer);
    const std::string stored = entry["name"];
    EXPECT_EQ(read_file(server.data_dir() / stored), "1,2\r\n");
    // Comparing the whole set also shows that no second file called evil.csv was made and that no
    // temporary file remains.
    EXPECT_EQ(server.data_entries(), (std::set<std::string>{stored, stored + ".meta.json"}));
    // The server keeps the encoded name; only its slashes become underscores.
    EXPECT_EQ(stored,
              "a%22; filename=%22evil.csv%22%0D%0AContent-Type: text_html%0D%0A%0D%0A<b>x<_b>.csv");
}

TEST(UploadServer, ConcurrentUploadsOfOneNameNeverOverwrite) {
    ServerProcess server;
    constexpr int kUploads = 8;
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized, so each thread can write its own element
    // without a lock. The main thread reads them only after the joins.
    std::vector<int> statuses(kUploads);
    for (int i = 0; i < kUploads; ++i) {
        // The index is captured by value because the loop changes it while the threads run. The
        // rest is captured by reference, which holds because the threads are joined before those
        // objects go out of scope.
        threads.emplace_back([&, i] {
            auto response = upload(server, "wise.csv", "upload " + std::to_string(i) + "\n");
            statuses[static_cast<size_t>(i)] = response ? response->status : -1;
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<std::string> contents;
    std::set<std::string> expected_names = {"wise.csv"};
    for (int i = 1; i < kUploads; ++i) {
        // A name already taken gets a number before its extension, so eight uploads fill wise.csv
        // and then wise (1).csv to wise (7).csv. Which upload gets which name depends on timing
        // and is not checked.
        expected_names.insert("wise (" + std::to_string(i) + ").csv");
    }
    for (int i = 0; i < kUploads; ++i) {
        EXPECT_EQ(statuses[static_cast<size_t>(i)], 200);
    }
    for (const auto& name : expected_names) {
        contents.insert(read_file(server.data_dir() / name));
        EXPECT_TRUE(fs::exists(server.data_dir() / (name + ".meta.json"))) << name;
    }
    // Each upload carries a different text, so two files with the same content would leave fewer
    // than eight entries in the set.
    EXPECT_EQ(contents.size(), static_cast<size_t>(kUploads));
    // Sixteen entries are the eight files and their eight sidecars, with nothing else beside them.
    EXPECT_EQ(server.data_entries().size(), 2u * kUploads);
}

TEST(UploadServer, HostileFileNamesStayInsideTheDataDirectory) {
    ServerProcess server;
    // Something for a name that escapes the directory to overwrite.
    write_file(server.root() / "x", "keep");
    const std::string e_acute = "\xc3\xa9";
    std::string long_name;
    for (int i = 0; i < 150; ++i) {
        long_name += e_acute;
    }
    long_name = "a" + long_name;  // 301 bytes; a cut at 200 would split a character
    // One byte for the "a" and 99 characters of two bytes make 199. The next character would end
    // at byte 201, past the limit of 200, so the cut falls before it.
    std::string long_stored = "a";
    for (int i = 0; i < 99; ++i) {
        long_stored += e_acute;
    }
    // The order of the cases matters: "a/b" and "a\b" both become "a_b", so the later one gets "
    // (1)". The name with a NUL is built with its length of 8, as a plain literal would end at
    // "nul". Each control character or invalid byte becomes one underscore; the pair C2 85 is a
    // single control character and so gives only one.
    const struct {
        std::string original;
        // With 190 letters, ".meta.json" ends at byte 200 and the added "_" would make 201, so one
        // letter goes: 189 + 10 + 1 = 200. The "b" name has that ending only after its cut to 200
        // bytes, so the check has to follow the cut. With two-byte letters a whole character goes,
        // 188 + 11 = 199.
        std::string stored;
    } cases[] = {
        {"../x", "_x"},
        {"a/b", "a_b"},
        {"a\\b", "a_b (1)"},
        {std::string("nul\0.csv", 8), "nul_.csv"},
        {"..", "upload"},
        {".hidden.csv", "hidden.csv"},
        {"/etc/passwd", "_etc_passwd"},
        {"bell\a\x1b[2J\x7f\xc2\x85.csv", "bell__[2J__.csv"},
        {"bad\xff\xc3utf8.csv", "bad__utf8.csv"},
        {"report.csv.meta.json", "report.csv.meta.json_"},
        // The "_" that keeps a sidecar ending apart still fits in 200 bytes.
        {std::string(190, 'a') + ".meta.json", std::string(189, 'a') + ".meta.json_"},
        {std::string(190, 'b') + ".meta.json.csv", std::string(189, 'b') + ".meta.json_"},
        {many(e_acute, 95) + ".meta.json", many(e_acute, 94) + ".meta.json_"},
        {long_name, long_stored},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.stored);
        // Uses the HTTP client directly because app_upload passes the name through JSON, and the
        // name with bytes FF and C3 is not valid UTF-8, which dump() refuses.
        auto response = upload(server, item.original, "data");
        ASSERT_TRUE(response) << response.error();
        ASSERT_EQ(response->status, 200) << response->text();
        const json entry = stored_entry(response->text());
        EXPECT_EQ(entry["name"], item.stored);
        EXPECT_EQ(read_file(server.data_dir() / item.stored), "data");
        // The sidecar keeps the exact original bytes.
        const json meta = json::parse(read_file(server.data_dir() / (item.stored + ".meta.json")));
        // A JSON string cannot hold invalid UTF-8, so the exact name is kept as base64. Decoding
        // it has to give back every byte, including the NUL and the broken sequences.
        const auto original = tarvish::base64_decode(meta["original_base64"].get<std::string>());
        ASSERT_TRUE(original);
        EXPECT_TRUE(as_text(*original) == item.original);
    }
    EXPECT_EQ(read_file(server.root() / "x"), "keep");
    std::set<std::string> outside;
    for (const auto& entry : fs::directory_iterator(server.root())) {
        outside.insert(entry.path().filename().string());
    }
    // The full listing of the server's root catches a file written beside the data directory under
    // any name, while the check of "x" above catches an overwrite.
    EXPECT_EQ(outside, (std::set<std::string>{"assets", "data", "server.log", "x"}));
    // Two entries for each case also show that no stored name replaced an earlier one.
    EXPECT_EQ(server.data_entries().size(), 2 * std::size(cases));
}

TEST(UploadServer, BodiesAboveTheLimitGet413AndLeaveNothing) {
    ServerProcess server({"--max-upload-bytes", "4096"});
    // The limit applies to the whole request body, so this takes the size of the framing around an
    // empty file of the same name. Framing plus 4096 - overhead data bytes is exactly 4096. The
    // name has to stay "big.csv" in both uploads below, since its length is part of the framing.
    const size_t overhead = tarvish::multipart::body_length(std::string_view("big.csv").size(), 0);
    // Exactly at the limit is accepted.
    auto at_limit = app_upload(server, "big.csv", std::string(4096 - overhead, 'a'));
    EXPECT_TRUE(at_limit) << at_limit.error();

    // One byte more, announced by Content-Length, as the application sends it.
    auto above = app_upload(server, "big.csv", std::string(4097 - overhead, 'a'));
    ASSERT_FALSE(above);
    EXPECT_TRUE(above.error().starts_with("Upload failed (413 Payload Too Large): "))
        << above.error();

    // A chunked body announces no length; the bytes received are counted.
    const std::string body =
        as_text(tarvish::multipart::build_body("chunked.csv", to_bytes(std::string(8000, 'b'))));
    std::string request = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    request += "Content-Type: " + std::string(tarvish::multipart::kContentType) + "\r\n";
    request += "Transfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += 1000) {
        const std::string chunk = body.substr(at, 1000);
        std::ostringstream size;
        // Chunk sizes are written in hexadecimal, so a full chunk of 1000 bytes is announced as
        // "3e8". The last chunk is shorter and gets its own size.
        size << std::hex << chunk.size();
        request += size.str() + "\r\n" + chunk + "\r\n";
    }
    // A chunk of size zero ends the body. The request is complete and well formed, so the count of
    // received bytes is the only ground for the 413.
    request += "0\r\n\r\n";
    EXPECT_EQ(status_of(raw_exchange(server.port(), request)), 413);

    // Only the upload at exactly the limit remains; neither refused upload left a file, a sidecar
    // or a temporary file.
    EXPECT_EQ(server.data_entries(), (std::set<std::string>{"big.csv", "big.csv.meta.json"}));
}

TEST(UploadServer, MalformedBodiesGet400AndLeaveNothing) {
    ServerProcess server;
    const std::string boundary(tarvish::multipart::kBoundary);
    const std::string content_type(tarvish::multipart::kContentType);
    const std::string good = as_text(tarvish::multipart::build_body("a.csv", to_bytes("1,2\r\n")));
    std::string other_field = good;
    // Both texts are 12 characters long, so the part changes only its field name and the framing
    // stays intact. The server takes files from the field "files" alone.
    other_field.replace(other_field.find("name=\"files\""), 12, "name=\"other\"");
    const struct {
        const char* what;
        std::string content_type;
        std::string body;
    } cases[] = {
        {"not multipart", "text/csv", "1,2\r\n"},
        {"empty body", content_type, ""},
        {"no closing boundary", content_type, good.substr(0, good.size() - 35)},
        {"other boundary", "multipart/form-data; boundary=something-else", good},
        {"no files part", content_type, other_field},
        {"garbage", content_type, "hello\r\n"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.what);
        const std::string answer = post_raw(server.port(), item.content_type, item.body);
        EXPECT_EQ(status_of(answer), 400) << answer;
    }
    // Checked once after the loop, so one leftover from any of the cases fails the test.
    EXPECT_TRUE(server.data_entries().empty());
}

// An upload cut off by a kill leaves its temporary file; the next start clears it, but
// leaves alone one that a live server (here the test) still writes.
TEST(UploadServer, StaleTemporaryFilesAreClearedAtStart) {
    // The folder is made here rather than by ServerProcess because the leftovers have to exist
    // before the server starts. The process id in the name keeps test processes that run side by
    // side apart.
    const std::filesystem::path data =
        std::filesystem::temp_directory_path() / ("tarvish-stale-" + std::to_string(::getpid()));
    std::filesystem::create_directories(data);
    for (const char* name : {".upload-0123456789abcdef01234567.tmp", ".upload-stale.tmp",
                             ".upload-live.tmp", "kept.csv"}) {
        // The stream is a temporary object, so the file is written and closed at the end of this
        // statement, before any server looks at it.
        std::ofstream(data / name) << "half an upload";
    }
    // A flock lock belongs to the open file, which a child process would inherit. O_CLOEXEC closes
    // the descriptor when the server binary is started, so only the test holds the lock.
    const int live = ::open((data / ".upload-live.tmp").c_str(), O_RDWR | O_CLOEXEC);
    // LOCK_NB makes the call fail at once if something else holds the lock, instead of hanging the
    // test.
    ASSERT_EQ(::flock(live, LOCK_EX | LOCK_NB), 0);
    // Lists the folder anew at each call. Names starting with ".ledger" are left out, so the sets
    // below hold only uploads, sidecars and temporary files.
    const auto entries = [&] {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(data)) {
            if (!entry.path().filename().string().starts_with(".ledger")) {
                names.insert(entry.path().filename().string());
            }
        }
        return names;
    };
    {
        ServerProcess server({"--data-dir", data.string()});
        // Both unlocked ".upload-" files are gone, whatever the middle of their names looks like.
        // The locked one and the ordinary file remain.
        EXPECT_EQ(entries(), (std::set<std::string>{".upload-live.tmp", "kept.csv"}));
        auto answer = app_upload(server, "a.csv", "1,2\r\n");
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(entries(), (std::set<std::string>{".upload-live.tmp", "kept.csv", "a.csv",
                                                    "a.csv.meta.json"}));
    }
    ::close(live);
    // The server has ended with the inner scope and the lock is released, so nothing uses the
    // folder when it is removed.
    std::filesystem::remove_all(data);
}

// A multipart body with `count` file parts of one byte each.
std::string many_parts_body(size_t count) {
    // The parts are named p0.csv, p1.csv and so on, which avoids renaming. The final delimiter
    // with two more dashes makes the body complete, so only the number of parts can cause a
    // refusal.
    const std::string boundary(tarvish::multipart::kBoundary);
    std::string body;
    for (size_t i = 0; i < count; ++i) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"files\"; " +
                "filename=\"p" + std::to_string(i) +
                ".csv\"\r\nContent-Type: text/csv\r\n\r\nx\r\n";
    }
    return body + "--" + boundary + "--\r\n";
}

TEST(UploadServer, UploadsWithTooManyPartsGet413AndLeaveNothing) {
    const std::string content_type(tarvish::multipart::kContentType);
    {
        ServerProcess server({"--max-parts", "3"});
        EXPECT_EQ(status_of(post_raw(server.port(), content_type, many_parts_body(3))), 200);
        const auto kept = server.data_entries();
        // Three parts give three files and three sidecars. This set is the baseline for the
        // refused upload that follows.
        EXPECT_EQ(kept.size(), 6u);
        const std::string answer = post_raw(server.port(), content_type, many_parts_body(4));
        EXPECT_EQ(status_of(answer), 413) << answer;
        EXPECT_NE(answer.find("more than 3 parts"), std::string::npos) << answer;
        // The first three of the four parts are within the limit, yet none of them may stay: an
        // upload is stored as a whole or not at all.
        EXPECT_EQ(server.data_entries(), kept);
    }
    ServerProcess server;
    // This server runs without --max-parts, so the request shows that the default limit also lies
    // below 2000 parts.
    const std::string answer = post_raw(server.port(), content_type, many_parts_body(2000));
    EXPECT_EQ(status_of(answer), 413) << answer;
    EXPECT_TRUE(server.data_entries().empty());
}

// How a client that sends its bytes slowly ended.
struct Dribbled {
    // Set when a send fails or a read finds the end of the connection. It stays false when the
    // time limit runs out first or when there was no connection at all.
    bool closed_by_server = false;
    std::string answer;
};

// Sends `bytes` on `fd` a `step` at a time with `pause` between, reading whatever the
// server answers, until the server closes the connection or `limit` has passed.
Dribbled dribble(int fd, std::string_view bytes, size_t step, std::chrono::milliseconds pause,
                 std::chrono::milliseconds limit) {
    Dribbled result;
    const auto end = std::chrono::steady_clock::now() + limit;
    size_t sent = 0;
    // A negative descriptor from connect_from skips the loop, so a failed connection returns the
    // default result instead of passing for a close by the server.
    while (fd >= 0 && std::chrono::steady_clock::now() < end) {
        if (sent < bytes.size()) {
            // The last piece may be shorter than the step. Once everything is sent, the loop goes
            // on only to wait for the answer or the close.
            const size_t n = std::min(step, bytes.size() - sent);
            if (::send(fd, bytes.data() + sent, n, MSG_NOSIGNAL) <= 0) {
                result.closed_by_server = true;
                break;
            }
            sent += n;
        }
        pollfd readable{fd, POLLIN, 0};
        // The poll is also the pause between two pieces: it waits up to that long and returns
        // early when the server answers or closes, so a refusal is noticed at once.
        if (::poll(&readable, 1, static_cast<int>(pause.count())) > 0) {
            char buffer[4096];
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            // Zero means an orderly close and a negative value an error such as a reset. Both
            // count as the server ending the connection.
            if (got <= 0) {
                result.closed_by_server = true;
                break;
            }
            result.answer.append(buffer, static_cast<size_t>(got));
        }
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return result;
}

TEST(UploadServer, SlowClientsAreCutOffWithoutStoppingOthers) {
    using std::chrono::milliseconds;
    ServerProcess server(
        {"--head-timeout", "5", "--min-body-rate", "2000", "--max-client-connections", "4"});
    const std::string content_type(tarvish::multipart::kContentType);
    // The announced length is that of the full body, so the server keeps expecting bytes that the
    // slow clients deliver far too late.
    const auto head_for = [&](size_t length) {
        return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
               "Content-Type: " +
               content_type + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    const std::string slow_body =
        as_text(tarvish::multipart::build_body("slow.csv", to_bytes(std::string(100000, 's'))));
    const std::string steady_body =
        as_text(tarvish::multipart::build_body("steady.csv", to_bytes(std::string(40000, 't'))));

    const auto start = std::chrono::steady_clock::now();
    // Twelve clients from one address send a request head a byte at a time; two from
    // another send a body at 50 bytes a second; one sends a body slowly but steadily.
    std::vector<Dribbled> heads(12);
    // The results live in vectors that are not resized after this point, because each thread keeps
    // a reference to its own element.
    std::vector<Dribbled> bodies(2);
    Dribbled steady;
    std::vector<std::thread> clients;
    for (auto& result : heads) {
        clients.emplace_back([&] {
            // The head has no final blank line and is 531 bytes long, which takes about 106
            // seconds at one byte every 200 ms. The 5-second head timeout therefore ends it long
            // before the client's own limit of 20 seconds.
            const std::string head = "POST /upload HTTP/1.1\r\nX-Slow: " + std::string(500, 'a');
            result = dribble(connect_from("127.0.0.2", server.port()), head, 1, milliseconds(200),
                             milliseconds(20000));
        });
    }
    for (auto& result : bodies) {
        clients.emplace_back([&] {
            result = dribble(connect_from("127.0.0.3", server.port()),
                             head_for(slow_body.size()) + slow_body, 10, milliseconds(200),
                             milliseconds(20000));
        });
    }
    clients.emplace_back([&] {
        // 2000 bytes every 300 ms is about 6700 bytes a second, above the minimum. Sending takes
        // about 6 seconds, longer than the head timeout, so success also shows that this timeout
        // does not cover the body.
        steady = dribble(connect_from("127.0.0.4", server.port()),
                         head_for(steady_body.size()) + steady_body, 2000, milliseconds(300),
                         milliseconds(20000));
    });

    // Meanwhile the application's uploads are served at once.
    std::this_thread::sleep_for(milliseconds(500));
    // By now the slow clients have had half a second to connect, so these uploads run while the
    // others hold their connections.
    for (int i = 0; i < 5; ++i) {
        auto answer = app_upload(server, "quick.csv", "1,2\n");
        EXPECT_TRUE(answer) << answer.error();
    }
    // Taken before the joins, which wait for the slow clients and would hide how fast the uploads
    // were. The value includes the half second of sleep above.
    const auto served_after = std::chrono::steady_clock::now() - start;
    for (auto& client : clients) {
        client.join();
    }
    // The bound equals the head timeout: an upload that had to wait for a slow head to expire
    // would push the total past it.
    EXPECT_LT(served_after, milliseconds(5000)) << "uploads waited for the slow clients";

    // Four slow heads were held until the head deadline; the rest were refused at once.
    int refused = 0;
    for (const auto& result : heads) {
        EXPECT_TRUE(result.closed_by_server);
        refused += status_of(result.answer) == 503 ? 1 : 0;
    }
    // Twelve connections from one address with a limit of four leave eight to be refused with 503.
    // The four that were held are closed too, but with some other answer or none.
    EXPECT_EQ(refused, 8);
    for (const auto& result : bodies) {
        EXPECT_TRUE(result.closed_by_server);
    }
    EXPECT_EQ(status_of(steady.answer), 200) << steady.answer;

    // No slow.csv is expected, because an upload that was cut off leaves nothing in the data
    // directory.
    std::set<std::string> expected = {"steady.csv", "steady.csv.meta.json"};
    expected.insert({"quick.csv", "quick.csv.meta.json"});
    for (int i = 1; i < 5; ++i) {
        const std::string name = "quick (" + std::to_string(i) + ").csv";
        expected.insert({name, name + ".meta.json"});
    }
    EXPECT_EQ(server.data_entries(), expected);
}

TEST(UploadServer, PrintsItsVersionHelpAndOptionErrors) {
    EXPECT_EQ(run_server("--version"),
              std::make_pair(0, std::string("tarvish-upload-server ") + TARVISH_VERSION + "\n"));
    // run_server gives the exit status together with the printed output.
    const auto [help_status, help] = run_server("--help");
    EXPECT_EQ(help_status, 0);
    EXPECT_TRUE(help.starts_with("Usage: tarvish-upload-server")) << help;
    EXPECT_NE(help.find("--version"), std::string::npos);

    // Where the point is one bad value, the other required options are given, so that value is the
    // only possible complaint. These commands fail while the options are read, so the folders and
    // key they name need not exist.
    const struct {
        std::string arguments;
        std::string message;
    } errors[] = {
        {"--bogus", "unknown option --bogus"},
        {"--data-dir", "missing value for --data-dir"},
        {"--max-parts=0 --data-dir d --assets-dir a --key k", "--max-parts expects a positive"},
        {"--head-timeout x --data-dir d --assets-dir a --key k", "--head-timeout expects"},
        {"--listen nowhere --data-dir d --assets-dir a --key k", "--listen expects HOST:PORT"},
        {"--data-dir d --assets-dir a --key k stray", "unexpected argument stray"},
        {"--data-dir d", "--data-dir, --assets-dir and --key are required"},
    };
    for (const auto& item : errors) {
        SCOPED_TRACE(item.arguments);
        const auto [status, output] = run_server(item.arguments);
        // Mistakes in the options exit with 2, while a folder that cannot be used exits with 1, as
        // the next test checks.
        EXPECT_EQ(status, 2);
        EXPECT_TRUE(output.starts_with("tarvish-upload-server: " + item.message)) << output;
        EXPECT_NE(output.find("Usage:"), std::string::npos);
    }
}

TEST(UploadServer, MakesMissingFoldersAndRefusesOnlyWhatCannotBeMade) {
    {
        // A first start on a fresh machine: neither folder nor their parents exist.
        ServerProcess server(
            {"--data-dir", "{root}/fresh/uploads", "--assets-dir", "{root}/fresh/assets"});
        ASSERT_NE(server.port(), 0);
        // The server helper replaces {root} in the options with its own temporary folder, which is
        // why the paths can be written before that folder is known.
        const fs::path data = server.root() / "fresh/uploads";
        const fs::path assets = server.root() / "fresh/assets";
        ASSERT_TRUE(fs::is_directory(data));
        ASSERT_TRUE(fs::is_directory(assets));
        // Uploads are private to the account that runs the server, so the folder has to be 0700
        // exactly.
        EXPECT_EQ(fs::status(data).permissions(), fs::perms::owner_all);
        // The mask keeps only the nine read, write and execute bits, so a set-group-ID bit taken
        // over from the parent folder does not matter. What remains has to be 0755.
        EXPECT_EQ(fs::status(assets).permissions() & fs::perms::all,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec);
        const std::string log = read_file(server.log_path());
        EXPECT_NE(log.find("tarvish-upload-server: created data directory " + data.string() +
                           " (mode 0700)\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("tarvish-upload-server: created assets directory " + assets.string() +
                           " (mode 0755)\n"),
                  std::string::npos)
            << log;
        // The made folder takes uploads like any other.
        const auto answer = app_upload(server, "a.csv", "x,y\r\n");
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(read_file(data / "a.csv"), "x,y\r\n");
    }
    {
        // Folders that exist are used as they are, without a word.
        ServerProcess server;
        ASSERT_NE(server.port(), 0);
        EXPECT_EQ(read_file(server.log_path()).find("created"), std::string::npos);
    }
    // A valid key is passed in each case below, so the folder is the only thing wrong with the
    // command.
    const std::string key = std::string(TARVISH_FIXTURES_DIR) + "/keys/test-asset-key.pem";
    const fs::path root =
        fs::temp_directory_path() / ("tarvish-folders-" + std::to_string(::getpid()));
    fs::create_directories(root / "assets");
    write_file(root / "file", "not a folder");
    // The second case asks for a folder beneath a regular file, which the system refuses with "Not
    // a directory". In the third the data directory is missing but can be made, so the complaint
    // has to be about the assets directory.
    const struct {
        std::string data_dir;
        std::string assets_dir;
        std::string message;
    } refused[] = {
        {(root / "file").string(), (root / "assets").string(),
         "data directory " + (root / "file").string() + " is not a directory"},
        {(root / "file/uploads").string(), (root / "assets").string(),
         "cannot open data directory " + (root / "file/uploads").string() + ": Not a directory"},
        {(root / "data").string(), (root / "file").string(),
         "assets directory " + (root / "file").string() + " is not a directory"},
    };
    for (const auto& item : refused) {
        SCOPED_TRACE(item.message);
        const auto [status, output] =
            run_server("--listen 127.0.0.1:0 --data-dir " + item.data_dir + " --assets-dir " +
                       item.assets_dir + " --key " + key);
        EXPECT_EQ(status, 1);
        // Searched for anywhere in the output, because in the third case the server may first
        // report the data directory that it made.
        EXPECT_TRUE(output.find("tarvish-upload-server: " + item.message) != std::string::npos)
            << output;
    }
    fs::remove_all(root);
}

// Sets environment variables for one scope and puts the old values back.
class ScopedEnvironment {
public:
    // A name paired with nullopt is removed from the environment rather than set to an empty
    // value. The changes apply to the whole process, not only to the calling thread.
    explicit ScopedEnvironment(
        std::vector<std::pair<std::string, std::optional<std::string>>> vars) {
        for (auto& [name, value] : vars) {
            const char* old = std::getenv(name.c_str());
            // The old value is copied before the change, because the pointer from getenv may
            // become invalid once setenv or unsetenv runs.
            m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }
    }
    // Values go back in the order in which they were saved, so each name may be listed only once;
    // a second entry would restore the value set by the first.
    ~ScopedEnvironment() {
        for (const auto& [name, value] : m_saved) {
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }
    }

private:
    // A nullopt value records that the variable was not set before, so that the destructor unsets
    // it again.
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST(UploadServer, UploadCredentialsTravelAsBasicAndOnlyWhereSafe) {
    const fs::path secrets =
        fs::temp_directory_path() / ("tarvish-upload-credentials-" + std::to_string(::getpid()));
    const std::string secret = "s3cret-with-enough-length";
    write_file(secrets / "credentials", "uploader:" + secret + "\n");
    ServerProcess server({"--upload-credentials-file", (secrets / "credentials").string()});
    // Host and port without the scheme, so that the user name and password can be put in front of
    // them in the URLs below.
    const std::string authority = "127.0.0.1:" + std::to_string(server.port());

    // The application sends the Server URL's user name and password as HTTP Basic.
    auto stored = app_upload_to("http://uploader:" + secret + "@" + authority, "w.csv", "1,2\n");
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored_entry(*stored)["name"], "w.csv");
    // The three cases are no credentials at all, a wrong password for the right user, and the
    // right password for a wrong user. Both halves have to match.
    for (const std::string& url :
         {"http://" + authority, "http://uploader:wrong-secret-but-long@" + authority,
          "http://intruder:" + secret + "@" + authority}) {
        SCOPED_TRACE(url);
        auto refused = app_upload_to(url, "x.csv", "1,2\n");
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().starts_with("Upload failed (401 Unauthorized): "))
            << refused.error();
    }
    EXPECT_EQ(server.data_entries(), (std::set<std::string>{"w.csv", "w.csv.meta.json"}));
    fs::remove_all(secrets);

    // To any other computer they go only over https: a plain-text request through a local
    // proxy is refused before a byte is sent, and the same URL without them goes through.
    tarvish::test::RawHttpServer proxy([](const tarvish::test::RecordedRequest&) {
        // Any request that reaches the proxy succeeds with "{}", whose two bytes match the
        // Content-Length. A refusal can therefore only come from the application itself.
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    });
    // Exclusions in no_proxy could bypass the proxy, so both spellings are unset. The object is
    // declared after the proxy and so destroyed first, which restores the variables while the
    // proxy still exists. With a proxy in use the example host is not looked up by the client.
    ScopedEnvironment environment({{"http_proxy", proxy.base_url()},
                                   {"HTTP_PROXY", proxy.base_url()},
                                   {"no_proxy", std::nullopt},
                                   {"NO_PROXY", std::nullopt},
                                   {"ALL_PROXY", std::nullopt},
                                   {"all_proxy", std::nullopt}});
    auto refused = app_upload_to("http://uploader:" + secret + "@upload.example.org", "x.csv", "1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Upload failed: credentials in the server URL are sent only over https or to this "
              "computer");
    // The error text alone would not show when the refusal happened. A count of 0 shows that no
    // request went out with the password in it.
    EXPECT_EQ(proxy.request_count(), 0u);
    auto plain = app_upload_to("http://upload.example.org", "x.csv", "1");
    EXPECT_TRUE(plain) << plain.error();
    EXPECT_EQ(proxy.request_count(), 1u);
    // Signed asset fetches follow the same rule and fall back to the built-in assets.
    (void)tarvish::providers::fetch_download_script(
        "http://uploader:" + secret + "@upload.example.org", "wise");
    // Still the one request from the plain upload, so the asset fetch sent nothing through the
    // proxy either.
    EXPECT_EQ(proxy.request_count(), 1u);
}

// GoogleTest builds a new fixture for each test, so each one has its own server and folders. The
// server is already running when SetUp writes the files, so it has to find assets that appear
// after its start.
class SignedAssets : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(m_server.assets_dir() / "providers/acme/manifest.json", kManifest);
        write_file(m_server.assets_dir() / "providers/acme/download.js", kScript);
        // Reachable only by a path that leaves the providers directory.
        write_file(m_server.assets_dir() / "manifest.json", kManifest);
        // This copy is what "/providers/./manifest.json" would reach, and the one above it what
        // "/providers/../manifest.json" would reach. Without them a 404 could simply mean that no
        // such file exists.
        write_file(m_server.assets_dir() / "providers/manifest.json", kManifest);
    }

    // The body of an asset answer after checking its status and signature.
    std::string signed_body(std::string_view path) {
        auto response = get(m_server, path);
        EXPECT_TRUE(response) << response.error();
        // The function returns a string and so cannot use ASSERT. It leaves here by hand, because
        // the checks below read the response.
        if (!response) {
            return {};
        }
        EXPECT_EQ(response->status, 200);
        const auto signature = response->first_header("x-signature");
        EXPECT_TRUE(signature);
        // The signature is checked over the raw bytes received, before any conversion to text. A
        // missing header is passed on as an empty signature, after the check above has recorded
        // it.
        const auto verified = tarvish::providers::verify_signature_with_key(
            response->body, signature.value_or(""), test_public_key_hex());
        EXPECT_TRUE(verified) << (verified ? "" : verified.error());
        return as_text(response->body);
    }

    // The name holds a character of three UTF-8 bytes, and the text ends in a line break. A server
    // that parsed the JSON and wrote it out again could change either, and the comparison of bytes
    // would show it.
    static constexpr std::string_view kManifest =
        "{\"id\":\"acme\",\"name\":\"Acme \xe2\x82\xac\",\"url\":\"https://acme.example/login\","
        "\"match_patterns\":[\"https://acme.example/*\"]}\n";
    static constexpr std::string_view kScript = "// acme\nconsole.log('\xc3\xa9');\n";

    ServerProcess m_server;
};

TEST_F(SignedAssets, AreSignedOverTheExactBody) {
    EXPECT_EQ(signed_body("/providers/acme/manifest.json"), kManifest);
    EXPECT_EQ(signed_body("/providers/acme/download.js"), kScript);

    auto manifest = get(m_server, "/providers/acme/manifest.json");
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->first_header("content-type"), "application/json");
    auto script = get(m_server, "/providers/acme/download.js");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->first_header("content-type"), "text/javascript; charset=utf-8");

    // The publisher's tool accepts what the server signed.
    if (fs::exists(kSignBinary)) {
        const fs::path asset = m_server.assets_dir() / "providers/acme/download.js";
        // The asset path stands in single quotes because the shell would otherwise split it at a
        // space. The tool's output is discarded, as only its exit status counts.
        const std::string command = kSignBinary + " verify --public-key " + test_public_key_hex() +
                                    " --signature " +
                                    std::string(*script->first_header("x-signature")) + " '" +
                                    asset.string() + "' > /dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
}

TEST_F(SignedAssets, AreAcceptedByTheApplicationsFetch) {
    // The application trusts only its compiled-in key; test builds compile in the test key.
    auto manifest = tarvish::providers::fetch_manifest(m_server.url(), "acme");
    // Only a signature failure leads to a skip. Any other error, such as a failed request, still
    // fails the test at the assertion below.
    if (!manifest && manifest.error().starts_with("Signature verification failed")) {
        GTEST_SKIP() << "this build does not trust the test key";
    }
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->name, "Acme \xe2\x82\xac");
    EXPECT_EQ(manifest->match_patterns, std::vector<std::string>{"https://acme.example/*"});
    auto script = tarvish::providers::fetch_download_script(m_server.url(), "acme");
    ASSERT_TRUE(script) << script.error();
    EXPECT_EQ(*script, kScript);
}

TEST_F(SignedAssets, AChangedFileIsServedWithANewSignature) {
    const fs::path file = m_server.assets_dir() / "providers/acme/download.js";
    auto before = get(m_server, "/providers/acme/download.js");
    ASSERT_TRUE(before);
    // The file changes while the server runs. A body or signature kept from the first request
    // would fail in signed_body, which checks the new content against the signature sent with it.
    write_file(file, "// changed\n");
    EXPECT_EQ(signed_body("/providers/acme/download.js"), "// changed\n");
    auto after = get(m_server, "/providers/acme/download.js");
    ASSERT_TRUE(after);
    EXPECT_NE(before->first_header("x-signature"), after->first_header("x-signature"));
}

// A Server URL typed with a trailing slash makes "//providers/..." and "//upload" by
// plain concatenation; the server takes a run of slashes as one.
TEST_F(SignedAssets, RunsOfSlashesInAPathCountAsOne) {
    EXPECT_EQ(signed_body("//providers/acme/download.js"), kScript);
    EXPECT_EQ(signed_body("/providers///acme//manifest.json"), kManifest);
    auto script = tarvish::providers::fetch_download_script(m_server.url() + "/", "acme");
    // In a build that does not trust the test key, a signature failure is the expected result and
    // the comparison is left out. Any other error, such as a 404 for the doubled slash, still
    // fails.
    if (script || !script.error().starts_with("Signature verification failed")) {
        ASSERT_TRUE(script) << script.error();
        EXPECT_EQ(*script, kScript);
    }
    auto answer = app_upload_to(m_server.url() + "//", "slashes.csv", "a,b\n");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(read_file(m_server.data_dir() / "slashes.csv"), "a,b\n");
}

TEST_F(SignedAssets, UnknownOrUnsafeIdsAndFilesGet404) {
    // Files that only an id outside the allowed set could reach.
    const std::string long_id(65, 'a');
    write_file(m_server.assets_dir() / "providers" / long_id / "manifest.json", kManifest);
    write_file(m_server.assets_dir() / "providers/ac.me/manifest.json", kManifest);
    // Sent raw: the application's client would resolve the dot segments itself.
    for (const std::string& path : std::vector<std::string>{
             "/providers/nope/manifest.json",
             "/providers/acme/other.js",
             "/providers/acme/manifest.json.bak",
             "/providers/Acme/manifest.json",
             "/providers/ac.me/manifest.json",
             "/providers/%2e%2e/manifest.json",
             "/providers/../manifest.json",
             "/providers/..%2Facme/manifest.json",
             "/providers/acme%2F..%2F../manifest.json",
             "/providers/./manifest.json",
             "/providers/%2E/manifest.json",
             "/providers//manifest.json",
             "/providers/" + long_id + "/manifest.json",
             "/manifest.json",
         }) {
        // %2e decodes to a dot and %2F to a slash, so the encoded paths show that decoding does
        // not open a way around the rules for ids.
        SCOPED_TRACE(path);
        const std::string answer = raw_exchange(
            m_server.port(),
            "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(status_of(answer), 404) << answer;
        // An error answer must not carry a signature, since the server signs only the assets it
        // serves.
        EXPECT_EQ(answer.find("x-signature"), std::string::npos) << answer;
    }
    // The longest allowed id is served.
    write_file(m_server.assets_dir() / "providers" / std::string(64, 'a') / "download.js", "x");
    // This file was also added while the server was running. Together with the id of 65 characters
    // above, it fixes the limit at exactly 64.
    EXPECT_EQ(signed_body("/providers/" + std::string(64, 'a') + "/download.js"), "x");
}

}  // namespace
