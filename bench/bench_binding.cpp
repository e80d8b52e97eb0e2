// Binding throughput of a 10,000,000-byte file sent as a JSON array (about 36 MB of
// text), next to nlohmann's SAX reader over the same text.

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/args.h"

namespace {

// The thread's own CPU time, so that other work on a shared machine counts less.
double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Keeps the smallest CPU time of several runs, since a disturbance can lengthen a run but not
// shorten its work. Time spent on other threads is not counted, and with runs at 0 the starting
// 1e9 comes back.
double best_seconds(int runs, const std::function<void()>& run) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const double start = cpu_seconds();
        run();
        best = std::min(best, cpu_seconds() - start);
    }
    return best;
}

// Counts the integers, as a byte-array reader built on it would visit them.
struct CountingSax : nlohmann::json_sax<nlohmann::json> {
    // Byte values are written without a sign, so they arrive through number_unsigned and bring
    // this to 10,000,000. A negative number would go to number_integer and leave it unchanged.
    size_t values = 0;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override {
        ++values;
        return true;
    }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    // Returning false makes sax_parse return false, which main turns into an abort.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }
};

}  // namespace

int main() {
    constexpr size_t kValues = 10'000'000;
    // The fixed seed gives the same text on each start, so figures of two builds can be compared.
    std::mt19937 rng(7);
    std::string json = R"({"serverUrl":"http://127.0.0.1:8080","filename":"file.csv","data":[)";
    // Values 0 to 255 take 658 / 256 = 2.57 digits on average, 3.57 bytes with the comma, so the
    // roughly 35.7 MB of text fits without regrowing the string.
    json.reserve(40'000'000);
    for (size_t i = 0; i < kValues; ++i) {
        if (i > 0) {
            json += ',';
        }
        json += std::to_string(rng() % 256);
    }
    json += "]}";
    const double megabytes = static_cast<double>(json.size()) / 1e6;
    std::printf("argument text: %.1f MB, %zu values\n", megabytes, kValues);

    const tarvish::CallArgs args{tarvish::CallArgs::Kind::Json, tarvish::Payload(json), 0};
    constexpr int kRuns = 7;

    // Each run builds a new object, so the check and the index are paid for again every time.
    const double scan = best_seconds(kRuns, [&] {
        tarvish::ArgumentObject object(args);
        if (!object.malformed().empty()) {
            std::abort();
        }
    });
    std::printf("check and index (skipping data): %8.1f ms  %7.0f MB/s\n", scan * 1e3,
                megabytes / scan);

    // Built once outside the timed code, so the next two figures hold the array read without the
    // indexing.
    const tarvish::ArgumentObject object(args);
    std::vector<uint8_t> out;
    const double read = best_seconds(kRuns, [&] {
        // Assigning a new vector gives up the storage of the run before, so each run starts
        // without capacity. The size test below catches a read that ends early.
        out = std::vector<uint8_t>();
        if (!tarvish::bind_bytes_into(object, "upload_file", "data", out) ||
            out.size() != kValues) {
            std::abort();
        }
    });
    std::printf("read data array only:            %8.1f ms  %7.0f MB/s\n", read * 1e3,
                megabytes / read);
    const double reread = best_seconds(kRuns, [&] {
        // clear() keeps the capacity, unlike the assignment above, so the cost of fresh memory
        // drops out of this figure.
        out.clear();
        if (!tarvish::bind_bytes_into(object, "upload_file", "data", out) ||
            out.size() != kValues) {
            std::abort();
        }
    });
    std::printf("read into a buffer already mapped: %6.1f ms  %7.0f MB/s\n", reread * 1e3,
                megabytes / reread);

    // Indexing, both texts and the bytes together; body is local, so its allocation and release
    // are timed too.
    const double whole = best_seconds(kRuns, [&] {
        tarvish::ArgumentObject fresh(args);
        auto url = tarvish::bind_text(fresh, "upload_file", "serverUrl");
        auto name = tarvish::bind_text(fresh, "upload_file", "filename");
        std::vector<uint8_t> body;
        if (!url || !name || !tarvish::bind_bytes_into(fresh, "upload_file", "data", body)) {
            std::abort();
        }
    });
    std::printf("binding (serverUrl, filename, data): %4.1f ms  %7.0f MB/s\n", whole * 1e3,
                megabytes / whole);

    const double sax = best_seconds(2, [&] {
        CountingSax counter;
        if (!nlohmann::json::sax_parse(json, &counter) || counter.values != kValues) {
            std::abort();
        }
    });
    std::printf("nlohmann SAX, same text:         %8.1f ms  %7.0f MB/s\n", sax * 1e3,
                megabytes / sax);
    return 0;
}
