// The ledger page at 100,000 transactions: the built server is given one export of that
// many rows through /upload, then pages of the ledger, a filtered page and a page of the
// API are asked for over loopback. Each figure is the median of several requests, printed
// next to the server's answer for its small style sheet measured in the same run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/multipart.h"
#include "support/multipart_body.h"
#include "support/server_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// Builds a CSV of 100,000 payments, posts it to a server as one multipart upload and then times
// GET requests for pages over the stored rows. Each request opens its own connection and reads
// until the server closes it, so the times include connecting and the full transfer. The upload
// has to succeed before anything else is measured, or main ends with 1. The style sheet comes
// next, because every page's time is also printed as a multiple of it.
constexpr int kRows = 100000;
// Odd, so the sorted times have a true middle: index 7 of 15.
constexpr int kRepeats = 15;

// One request on a new connection; the whole answer.
std::string send_request(uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // A failed connection leaves the answer empty, which callers notice because it lacks the 200
    // status line.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        size_t sent = 0;
        // The upload is several megabytes and send may take only part of it, so the rest is
        // offered again from where it stopped.
        while (sent < request.size()) {
            const ssize_t n =
                ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            // Leaves only the sending loop: an answer the server gave before it stopped reading is
            // still collected below.
            if (n <= 0) {
                break;
            }
            sent += static_cast<size_t>(n);
        }
        char buffer[65536];
        ssize_t got = 0;
        while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            answer.append(buffer, static_cast<size_t>(got));
        }
    }
    ::close(fd);
    return answer;
}

std::string get(uint16_t port, const std::string& target) {
    return send_request(
        port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// Median milliseconds of a GET, and the size of its answer.
std::pair<double, size_t> measure(uint16_t port, const std::string& target) {
    std::vector<double> times;
    size_t bytes = 0;
    for (int i = 0; i < kRepeats; ++i) {
        const auto start = Clock::now();
        const std::string answer = get(port, target);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        bytes = answer.size();
        // A bad answer is reported, but its time stays in the median, so a message on stderr means
        // the figure is not to be relied on.
        if (!answer.starts_with("HTTP/1.1 200")) {
            std::fprintf(stderr, "%s: %s\n", target.c_str(), answer.substr(0, 200).c_str());
        }
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], bytes};
}

}  // namespace

int main() {
    tarvish::test::ServerProcess server;
    std::string csv = "Date,Amount,Currency,Description,Reference\n";
    for (int i = 0; i < kRows; ++i) {
        char line[160];
        // Row 42 reads "2017-07-15,43.42,EUR,Payment 000042 to shop 42,R42". One row in seven is
        // positive and one in five is in USD; the years run from 2015 to 2024. The filters below
        // are chosen to fit these remainders.
        std::snprintf(line, sizeof line,
                      "20%02d-%02d-%02d,%s%d.%02d,%s,Payment %06d to shop %d,R%d\n", 15 + i % 10,
                      1 + i % 12, 1 + i % 28, i % 7 == 0 ? "" : "-", 1 + i % 500, i % 100,
                      i % 5 == 0 ? "USD" : "EUR", i, i % 97, i);
        csv += line;
    }
    const auto body = tarvish::multipart::build_body("bank-transactions-1700000000000.csv",
                                                     std::vector<uint8_t>(csv.begin(), csv.end()));
    std::string request = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    request += "Content-Type: " + std::string(tarvish::multipart::kContentType) + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    request.append(reinterpret_cast<const char*>(body.data()), body.size());
    // The whole request is put together before the clock starts, so the rate covers sending,
    // ingesting and the answer.
    const auto start = Clock::now();
    const std::string stored = send_request(server.port(), request);
    const double upload_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!stored.starts_with("HTTP/1.1 200")) {
        std::fprintf(stderr, "upload failed: %s\n", stored.substr(0, 300).c_str());
        return 1;
    }
    std::printf(
        "ledger page: %d rows uploaded and ingested in %.0f ms (%.0f rows/s through "
        "HTTP)\n",
        kRows, upload_ms, kRows / (upload_ms / 1000.0));

    const auto [reference_ms, reference_bytes] = measure(server.port(), "/static/ledger.css");
    std::printf("ledger page: reference, the style sheet (%zu bytes): %.2f ms\n", reference_bytes,
                reference_ms);
    // "shop 42" stands in 1,031 of the descriptions, while "shop" is in all of them. The years
    // 2020 and 2021 hold 20,000 rows; the 10,000 in USD among them all fall in 2020, since the
    // year and the currency both follow from the row number.
    const struct {
        const char* what;
        const char* target;
    } cases[] = {
        {"first page", "/"},
        {"page 500 of 1000", "/?page=500"},
        {"text filter, first page", "/?q=shop%2042"},
        {"date range and currency", "/?from=2020-01-01&to=2021-12-31&currency=USD"},
        {"currency of 80% of the rows", "/?currency=EUR"},
        {"text in every row", "/?q=shop"},
        {"API, 100 rows at offset 50000", "/api/transactions?offset=50000&limit=100"},
    };
    for (const auto& item : cases) {
        const auto [ms, bytes] = measure(server.port(), item.target);
        std::printf(
            "ledger page: %-30s %7.2f ms median (goal < 50 ms), %5.1fx the reference, "
            "%zu bytes\n",
            item.what, ms, ms / reference_ms, bytes);
    }
    return 0;
}
