// Ingest of a 100,000-row Wise transaction-history export into the ledger, on SQLite
// and on a throwaway PostgreSQL cluster, next to parsing the same file alone; then a
// page of the ledger with its count and totals at that size, unfiltered and filtered.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "layouts.h"
#include "ledger/ledger.h"
#include "support/pg_cluster.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace tarvish::ledger;

// Also the count that parsing and both ingests have to report for their times to be valid.
constexpr int kRows = 100000;

// Times one call. A callback that returns false gives -1, so a wrong result can't pass for a fast
// one.
double seconds(const std::function<bool()>& run) {
    const auto start = Clock::now();
    if (!run()) {
        return -1;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Builds the export in memory, so that parsing is timed without reading a file. The text depends
// only on the row number.
std::string export_text() {
    std::string text =
        "\xEF\xBB\xBF\"ID\",\"Status\",\"Direction\",\"Created on\",\"Finished on\",\"Source fee "
        "amount\",\"Source fee currency\",\"Target fee amount\",\"Target fee currency\",\"Source "
        "name\",\"Source amount (after fees)\",\"Source currency\",\"Target name\",\"Target amount "
        "(after fees)\",\"Target currency\",\"Exchange rate\",\"Reference\",\"Batch\"\r\n";
    char line[512];
    for (int i = 0; i < kRows; ++i) {
        const int day = 1 + i % 28;
        const int month = 1 + (i / 28) % 12;
        // These conversions are the only rows with GBP. The other 90,000 name Müller GmbH as the
        // target, which the text filter below looks for.
        const bool conversion = i % 10 == 0;
        std::snprintf(line, sizeof line,
                      "TRANSFER-%d,COMPLETED,%s,2024-%02d-%02d 10:%02d:00,2024-%02d-%02d "
                      "10:%02d:05,0.%02d,EUR,,,Pat Example,%d.%02d,EUR,%s,%d.%02d,%s,%s,\"Invoice "
                      "%d, \"\"paid\"\"\",\r\n",
                      i, conversion ? "NEUTRAL" : "OUT", month, day, i % 60, month, day, i % 60,
                      i % 100, 10 + i % 900, i % 100, conversion ? "Pat Example" : "Müller GmbH",
                      9 + i % 800, (i * 7) % 100, conversion ? "GBP" : "EUR",
                      conversion ? "0.85" : "1", i);
        text += line;
    }
    return text;
}

// Filters of the ledger page, from few matches to all of them.
struct Filtered {
    const char* what;
    Filter filter;
};

// Built on the first call and kept, so the reference stays valid. The order is fixed because
// results are matched to these cases by index. "invoice 4207" finds 11 rows: number 4207 itself
// and 42070 to 42079.
const std::vector<Filtered>& filtered_cases() {
    static const std::vector<Filtered> cases = {
        {"text, 11 rows", {"", "", "", "invoice 4207", ""}},
        {"dates and currency, 3.6k", {"2024-03-01", "2024-06-30", "GBP", "", ""}},
        {"text, 90k rows", {"", "", "", "mül", ""}},
        {"currency, all rows", {"", "", "EUR", "", ""}},
    };
    return cases;
}

// A time of -1 means not measured or failed, so a ledger that can't be opened is printed as failed
// without further checks.
struct Figures {
    double ingest = -1;
    double again = -1;
    double page = -1;
    std::vector<double> filtered;  // as filtered_cases()
};

// Seconds of one page of 100 rows with its count and totals, the median of 7.
double page_seconds(Ledger& ledger, const Filter& filter, int64_t offset) {
    std::vector<double> times;
    for (int i = 0; i < 7; ++i) {
        times.push_back(seconds([&] {
            // A page counts only if it is as full as its total allows: 11 matches need 11 rows,
            // 90,000 need 100.
            auto page = query_page(ledger, filter, {offset, 100});
            return page && static_cast<int64_t>(page->page.transactions.size()) ==
                               std::min<int64_t>(page->page.total, 100);
        }));
    }
    std::sort(times.begin(), times.end());
    // Index 3 is the middle of seven sorted times, so one slow first query doesn't move the
    // result.
    return times[3];
}

Figures measure(const std::string& database, const fs::path& dir, const std::string& text) {
    Figures figures;
    auto ledger = open_ledger(database, dir);
    if (!ledger) {
        std::fprintf(stderr, "open failed: %s\n", ledger.error().c_str());
        return figures;
    }
    const auto write = [&](const std::string& name) {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the ingest opens it.
        std::ofstream(dir / name, std::ios::binary) << text;
        return UploadRecord{name, name, text.size(), "2024-12-01T00:00:00Z", dir / name};
    };
    const UploadRecord first = write("wise-transactions-1733011200000.csv");
    // The same text under another name: a new upload in which each row is already known.
    const UploadRecord second = write("wise-transactions-1733011300000.csv");
    figures.ingest = seconds([&] {
        auto outcome = ingest_upload(**ledger, first);
        return outcome && outcome->rows_new == kRows;
    });
    // Has to come after the first ingest, which stores the rows this one must recognise. It adds
    // none, so the pages below are measured on 100,000 rows.
    figures.again = seconds([&] {
        auto outcome = ingest_upload(**ledger, second);
        return outcome && outcome->rows_known == kRows;
    });
    figures.page = page_seconds(**ledger, {}, 0);
    for (const auto& item : filtered_cases()) {
        figures.filtered.push_back(page_seconds(**ledger, item.filter, 0));
    }
    return figures;
}

// If parsing takes 0.5 s and the ingest 2 s, this prints 50,000 rows/s, 0.25x parsing alone and
// 1.00x the goal.
void print(const char* backend, const Figures& figures, double parse) {
    if (figures.ingest <= 0 || figures.again <= 0 || figures.page <= 0) {
        std::printf("%-10s  failed\n", backend);
        return;
    }
    std::printf(
        "%-10s  ingest %8.0f rows/s (%.2fx parsing alone, goal 50000: %.2fx)  "
        "again, all known %8.0f rows/s\n",
        backend, kRows / figures.ingest, parse / figures.ingest, kRows / figures.ingest / 50000.0,
        kRows / figures.again);
    std::printf("%-10s  first page with count and totals %.1f ms (the reference below)\n", backend,
                figures.page * 1000);
    for (size_t i = 0; i < figures.filtered.size(); ++i) {
        // The factor compares with the unfiltered page on the same database, so it shows what the
        // filter itself costs.
        std::printf("%-10s  filtered page, %-26s %6.1f ms, %5.1fx the first page (goal < 50 ms)\n",
                    backend, filtered_cases()[i].what, figures.filtered[i] * 1000,
                    figures.filtered[i] / figures.page);
    }
}

}  // namespace

int main() {
    const std::string text = export_text();
    // The shared yardstick: both databases are compared with this one time.
    const double parse = seconds([&] {
        auto parsed = parse_transactions(text);
        return parsed && parsed->rows.size() == kRows;
    });
    std::printf("ledger ingest of %d rows (%.1f MB): parsing alone %.0f rows/s\n", kRows,
                static_cast<double>(text.size()) / 1e6, kRows / parse);

    char pattern[] = "/tmp/tarvish-bench-ledger-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const fs::path dir = pattern;
    fs::create_directories(dir / "sqlite");
    // The empty name selects SQLite. Each database works in its own directory, since both runs
    // write files of the same names.
    print("SQLite", measure("", dir / "sqlite", text), parse);

    auto cluster = tarvish::test::PgCluster::start();
    if (cluster) {
        auto database = (*cluster)->create_database("bench");
        fs::create_directories(dir / "postgresql");
        if (database) {
            print("PostgreSQL", measure(*database, dir / "postgresql", text), parse);
        }
    } else {
        std::printf("PostgreSQL  not measured: %s\n", cluster.error().c_str());
    }
    std::error_code error;
    fs::remove_all(dir, error);
    return 0;
}
