// The first page of the runs list at 500 and at 4,000 stored files, a quarter of them
// diagnostics reports linked to a transactions run. The list's time should grow no
// faster than the runs: the ratio is printed next to the ratio of the runs.

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "ledger/ledger.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace tarvish::ledger;

constexpr int kFew = 500;
constexpr int kMany = 4000;

// Stores files `from` to `to` (exclusive): per four, a transactions run, a diagnostics
// report that follows it, and two other files.
bool ingest_runs(Ledger& ledger, const fs::path& dir, int from, int to) {
    for (int i = from; i < to; ++i) {
        const long long ms = 1704200000000LL + static_cast<long long>(i) * 60000;
        std::string name;
        std::string text;
        switch (i % 4) {
            case 0:
                name = "demo-transactions-" + std::to_string(ms) + ".csv";
                text = "Date,Description,Amount,Currency\r\n2024-01-02,Item " + std::to_string(i) +
                       ",-3.50,EUR\r\n";
                break;
            case 1:
                name = "scrape-diagnostics-demo-" + std::to_string(ms) + ".json";
                text = "{\"provider\":\"demo\",\"steps\":[]}\n";
                break;
            default:
                name = "notes-" + std::to_string(i) + ".txt";
                text = "note\n";
                break;
        }
        std::ofstream(dir / name, std::ios::binary) << text;
        const UploadRecord record{name, name, text.size(), "2024-12-01T00:00:00Z", dir / name};
        if (!ingest_upload(ledger, record)) {
            return false;
        }
    }
    return true;
}

// Milliseconds for the first page of the list, the best of five.
double first_page_ms(Ledger& ledger) {
    double best = -1;
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        auto page = list_runs(ledger, {0, 100});
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!page || page->runs.empty()) {
            return -1;
        }
        best = best < 0 ? ms : std::min(best, ms);
    }
    return best;
}

}  // namespace

int main() {
    char pattern[] = "/tmp/bench-ledger-runs-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    double few = -1;
    double many = -1;
    {
        auto ledger = open_ledger("", dir);
        if (ledger && ingest_runs(**ledger, dir, 0, kFew)) {
            few = first_page_ms(**ledger);
            if (ingest_runs(**ledger, dir, kFew, kMany)) {
                many = first_page_ms(**ledger);
            }
        }
    }
    fs::remove_all(dir);
    if (few <= 0 || many <= 0) {
        std::printf("runs list  failed\n");
        return 1;
    }
    std::printf(
        "runs list, first page: %.2f ms at %d runs, %.2f ms at %d runs: %.1fx for %.1fx the runs "
        "(goal: no more than the runs)\n",
        few, kFew, many, kMany, many / few, static_cast<double>(kMany) / kFew);
    return 0;
}
