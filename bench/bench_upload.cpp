// End-to-end time of a 10 MB upload through upload_file (binding of the JSON argument,
// the body, the request) next to a plain libcurl POST of the same body to the same
// local server.

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/multipart.h"
#include "lib/app.h"
#include "net/curl_ptr.h"
#include "net/http.h"
#include "support/multipart_body.h"
#include "support/raw_http_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Times each run on the steady clock and keeps the smallest, since other load on the machine can
// only lengthen a run. With runs at 0 the starting value of 1e9 seconds comes back.
double best_seconds(int runs, const std::function<void()>& run) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

// libcurl takes a return value other than size * count as a write error and fails the transfer.
// Without a write callback the answers would go to standard output, among the results.
size_t discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

bool plain_post(const std::string& url, const std::vector<uint8_t>& body) {
    // A new handle on each call starts with no cached connection, so every run also pays for
    // connecting.
    tarvish::curl::Easy curl(curl_easy_init());
    curl_slist* headers = nullptr;
    headers = curl_slist_append(
        headers, "Content-Type: multipart/form-data; boundary=----tarvish-upload-boundary");
    // The empty value removes the header. Otherwise libcurl may send "Expect: 100-continue" with a
    // large body and wait for an interim answer, which would distort the timing.
    headers = curl_slist_append(headers, "Expect:");
    tarvish::curl::HeaderList header_list(headers);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    // libcurl keeps only this pointer, so body must stay alive and unchanged until the transfer
    // ends. The size is set explicitly because the bytes may include zeros, where a string length
    // would stop.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, discard);
    long status = 0;
    const bool sent = curl_easy_perform(curl.get()) == CURLE_OK;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    return sent && status == 200;
}

}  // namespace

int main() {
    tarvish::net::global_init();
    constexpr size_t kBytes = 10'000'000;
    // The fixed seed gives the same bytes, and so the same argument length, on every execution.
    std::mt19937 rng(11);
    std::vector<uint8_t> data(kBytes);
    for (auto& byte : data) {
        byte = static_cast<uint8_t>(rng());
    }
    // The multipart framing makes a complete body longer than the file's 10,000,000 bytes. A
    // shorter or equal one gets 400, so a truncated upload isn't timed as a success.
    tarvish::test::RawHttpServer server([](const tarvish::test::RecordedRequest& request) {
        return tarvish::test::http_response(request.body.size() > kBytes ? 200 : 400, "OK", "ok");
    });
    std::string json =
        R"({"serverUrl":")" + server.base_url() + R"(","filename":"bench.csv","data":[)";
    // Each byte becomes decimal text: 7 and 200 give "7,200". Evenly spread values average about
    // 2.57 digits plus a comma, so the array takes roughly 35.7 MB.
    for (size_t i = 0; i < data.size(); ++i) {
        if (i > 0) {
            json += ',';
        }
        json += std::to_string(data[i]);
    }
    json += "]}";
    const tarvish::CallArgs args{tarvish::CallArgs::Kind::Json, tarvish::Payload(json), 0};
    std::printf("file: %zu bytes, argument text: %.1f MB\n", kBytes,
                static_cast<double>(json.size()) / 1e6);

    constexpr int kRuns = 5;
    const double command = best_seconds(kRuns, [&] {
        auto result = tarvish::app::upload_file(args, server.base_url());
        if (!result || *result != "ok") {
            std::fprintf(stderr, "upload failed: %s\n",
                         result ? result->c_str() : result.error().c_str());
            std::abort();
        }
    });
    // Built once outside the timers, so neither POST below includes the cost of making the body.
    const std::vector<uint8_t> body = tarvish::multipart::build_body("bench.csv", data);
    const double plain = best_seconds(kRuns, [&] {
        if (!plain_post(server.base_url() + "/upload", body)) {
            std::abort();
        }
    });
    // Timed by hand because send consumes the request: each run needs a new one, and copying 10 MB
    // into it must stay outside the measured span.
    double client = 1e9;
    for (int i = 0; i < kRuns; ++i) {
        tarvish::net::Request request;
        request.method = "POST";
        request.url = server.base_url() + "/upload";
        request.headers.push_back({"Content-Type", std::string(tarvish::multipart::kContentType)});
        request.body = body;
        const auto start = Clock::now();
        auto response = tarvish::net::send(std::move(request));
        client = std::min(client, std::chrono::duration<double>(Clock::now() - start).count());
        if (!response || response->status != 200) {
            std::abort();
        }
    }
    // Both the ArgumentObject and the output vector are new in each run, so constructing the one
    // and growing the other count as binding.
    const double binding = best_seconds(kRuns, [&] {
        const tarvish::ArgumentObject object(args);
        std::vector<uint8_t> bytes;
        if (!tarvish::bind_bytes_into(object, "upload_file", "data", bytes)) {
            std::abort();
        }
    });
    std::printf("upload_file (bind + body + POST): %7.1f ms\n", command * 1e3);
    // Measured in separate runs, each with its own minimum, so the parts need not add up to the
    // first line.
    std::printf("  of which binding alone:         %7.1f ms\n", binding * 1e3);
    std::printf("  the client's POST of the body:  %7.1f ms\n", client * 1e3);
    std::printf("plain libcurl POST of the body:   %7.1f ms\n", plain * 1e3);
    std::printf("ratio:                             %7.2f\n", command / plain);
    return 0;
}
