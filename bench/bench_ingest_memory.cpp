// Peak memory of ingesting Wise-like exports of 10,000, 100,000 and 1,000,000 rows and a
// dense file near the 100 MiB upload limit, each in a fresh child process, on SQLite
// and (with --postgresql, or --only-postgresql) on a throwaway PostgreSQL cluster;
// --no-dense leaves the dense file out. A child measures its own resident memory at
// rest with the ledger open and its peak while ingesting; the goal is at most 64 MiB
// above rest for any file, and the smallest file is the reference the others are
// compared with.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/ledger.h"
#include "support/pg_cluster.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvish::ledger;

// Used only to print how much of the goal a file takes; exceeding it fails nothing.
constexpr double kGoalMiB = 64;

// A file to ingest, with its label for the results. The rows are the lines its writer counted and
// appear only in the list of files; the speed is worked out from what the ingest reports.
struct Sample {
    const char* what;
    std::string name;  // stored file name
    int64_t rows = 0;
};

// What a child reports back through its pipe.
struct Figures {
    // The struct crosses the pipe as raw bytes, so it may hold only plain values. A std::string
    // would arrive as a pointer into the child's memory.
    long rest_kib = 0;
    long peak_kib = 0;
    double seconds = 0;
    int64_t rows = 0;
    // Empty means success. The fixed size also keeps the struct small enough for one write to the
    // pipe to go through whole.
    char error[256] = {};
};

// A Wise balance statement: every tenth transaction is a conversion whose two
// currencies come on lines of their own under one id.
int64_t write_statement(const fs::path& path, int64_t transactions) {
    FILE* out = std::fopen(path.c_str(), "w");
    std::fputs("TransferWise ID,Date,Amount,Currency,Description,Running Balance,Total fees\n",
               out);
    // Counts lines, not transactions: 10,000 transactions hold 1,000 conversions of two lines
    // each, which makes 11,000 rows.
    int64_t rows = 0;
    for (int64_t i = 0; i < transactions; ++i) {
        const int month = 1 + static_cast<int>(i / 28 % 12);
        const int day = 1 + static_cast<int>(i % 28);
        if (i % 10 == 0) {
            // Transaction 20 becomes -30.20 EUR here and 28.20 GBP on the next line, both as
            // BALANCE-20 on 2024-01-21. The shared id makes the pair one transaction, so the id
            // alone doesn't tell the rows apart.
            std::fprintf(out,
                         "BALANCE-%lld,2024-%02d-%02d,-%lld.%02lld,EUR,Converted EUR to GBP,"
                         "%lld.00,0.00\n",
                         static_cast<long long>(i), month, day,
                         static_cast<long long>(10 + i % 900), static_cast<long long>(i % 100),
                         static_cast<long long>(i % 5000));
            std::fprintf(out,
                         "BALANCE-%lld,2024-%02d-%02d,%lld.%02lld,GBP,Converted EUR to GBP,"
                         "%lld.00,0.00\n",
                         static_cast<long long>(i), month, day, static_cast<long long>(8 + i % 700),
                         static_cast<long long>(i % 100), static_cast<long long>(i % 3000));
            rows += 2;
        } else {
            std::fprintf(out,
                         "CARD-%lld,2024-%02d-%02d,-%lld.%02lld,EUR,Card transaction at Shop "
                         "%lld,%lld.%02lld,0.00\n",
                         static_cast<long long>(i), month, day, static_cast<long long>(1 + i % 90),
                         static_cast<long long>(i % 100), static_cast<long long>(i % 1000),
                         static_cast<long long>(i % 5000), static_cast<long long>(i % 100));
            ++rows;
        }
    }
    std::fclose(out);
    return rows;
}

// Rows without ids, as dense as a line can be: "(echo Date,Amount; seq 0 N | sed
// 's/^/2024-01-01,/')".
int64_t write_dense(const fs::path& path, int64_t last) {
    FILE* out = std::fopen(path.c_str(), "w");
    std::fputs("Date,Amount\n", out);
    // The last number is included, hence one more row than its value. Only the amount differs
    // between rows.
    for (int64_t i = 0; i <= last; ++i) {
        std::fprintf(out, "2024-01-01,%lld\n", static_cast<long long>(i));
    }
    std::fclose(out);
    return last + 1;
}

// The field has to include its colon, as in "VmRSS:". From "VmRSS:    9216 kB" atol() skips the
// blanks, stops at the unit and gives 9216. A field that isn't found gives -1.
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field)) {
            return std::atol(line.c_str() + std::strlen(field));
        }
    }
    return -1;
}

// Runs in the child: opens the ledger, measures, ingests, measures again.
Figures ingest_in_child(const std::string& database, const fs::path& dir, const Sample& sample) {
    Figures figures;
    auto ledger = open_ledger(database, dir);
    if (!ledger) {
        std::snprintf(figures.error, sizeof figures.error, "%s", ledger.error().c_str());
        return figures;
    }
    // Taken after the ledger is open, so the cost of opening it belongs to the rest and not to the
    // ingest.
    figures.rest_kib = status_kib("VmRSS:");
    // Writing 5 sets the peak back to what is resident now.
    if (FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", clear);
        // The 5 waits in the stream's buffer until this call hands it to the kernel. Without the
        // reset, a peak reached while opening the ledger could pass for the ingest's.
        std::fclose(clear);
    }
    const fs::path path = dir / sample.name;
    UploadRecord upload{sample.name, sample.name, fs::file_size(path), "2024-03-01T10:00:00Z",
                        path};
    const auto start = std::chrono::steady_clock::now();
    auto outcome = ingest_upload(**ledger, upload);
    figures.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Read before any message is built, and after the clock has stopped, so reading it isn't part
    // of the time.
    figures.peak_kib = status_kib("VmHWM:");
    // There are two kinds of failure: the call itself can fail, or it can return an outcome that
    // names the line it stopped at. Both end up as text in the error field.
    if (!outcome) {
        std::snprintf(figures.error, sizeof figures.error, "%s", outcome.error().c_str());
    } else if (outcome->error) {
        std::snprintf(figures.error, sizeof figures.error, "line %lld: %s",
                      static_cast<long long>(outcome->error->line),
                      outcome->error->message.c_str());
    } else {
        figures.rows = outcome->rows_total;
    }
    return figures;
}

// Ingests one sample in a forked child, so memory that one file leaves in the allocator can't
// count towards the next.
Figures measure(const std::string& database, const fs::path& dir, const Sample& sample) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        const Figures figures = ingest_in_child(database, dir, sample);
        (void)!::write(pipe_fds[1], &figures, sizeof figures);
        // Without destructors: the parent owns the cluster and the files.
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    Figures figures;
    // The parent has closed its own write end by now, so a child that dies without writing makes
    // this read return 0 instead of waiting for good.
    if (::read(pipe_fds[0], &figures, sizeof figures) != static_cast<ssize_t>(sizeof figures)) {
        std::snprintf(figures.error, sizeof figures.error, "the child ended without figures");
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return figures;
}

// Measures the samples in order and prints a line for each. The first has to be the smallest,
// since the others are compared with it; if it fails, their factor prints as 0. The callback is
// asked once per sample, which lets each ingest have its own database.
void run(const char* backend, const std::vector<Sample>& samples, const fs::path& files,
         const std::function<std::string(size_t)>& database_for) {
    double reference_mib = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        const Sample& sample = samples[i];
        const fs::path dir = files / (std::string(backend) + "-" + std::to_string(i));
        fs::create_directories(dir);
        // A link puts the file in the ledger's directory without copying up to 100 MiB. Both names
        // lie under one temporary directory, as hard links need a common file system, and removing
        // the directory afterwards leaves the original in place.
        fs::create_hard_link(files / sample.name, dir / sample.name);
        const Figures figures = measure(database_for(i), dir, sample);
        fs::remove_all(dir);
        if (figures.error[0] != '\0') {
            std::printf("%-10s  %-34s  failed: %s\n", backend, sample.what, figures.error);
            continue;
        }
        // A rest of 8,192 KiB and a peak of 40,960 KiB give 32 MiB, half of the goal.
        const double above = static_cast<double>(figures.peak_kib - figures.rest_kib) / 1024;
        if (i == 0) {
            reference_mib = above;
        }
        std::printf(
            "%-10s  %-34s  at rest %5.1f MiB, peak %7.1f MiB above it (%5.2fx the goal of %.0f "
            "MiB, %6.2fx the smallest file), %8.0f rows/s, %.1f s\n",
            backend, sample.what, static_cast<double>(figures.rest_kib) / 1024, above,
            above / kGoalMiB, kGoalMiB, reference_mib > 0 ? above / reference_mib : 0.0,
            static_cast<double>(figures.rows) / figures.seconds, figures.seconds);
        // Shows each result at once, even into a file, and leaves the buffer empty before the next
        // fork copies it.
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool postgresql = false;
    bool sqlite = true;
    bool dense = true;
    // The order of the options doesn't matter, since each can only switch its value one way.
    // Unknown ones are ignored.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        postgresql = postgresql || arg == "--postgresql" || arg == "--only-postgresql";
        sqlite = sqlite && arg != "--only-postgresql";
        dense = dense && arg != "--no-dense";
    }
    char pattern[] = "/tmp/tarvish-bench-ingest-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return 1;
    }
    const fs::path files = pattern;
    std::vector<Sample> samples;
    for (const int64_t transactions : {10000, 100000, 1000000}) {
        Sample sample;
        // The count of samples so far goes into the name, so the three files get different names.
        sample.name = "wise-transactions-17000000" + std::to_string(samples.size()) + "0000.csv";
        sample.rows = write_statement(files / sample.name, transactions);
        samples.push_back(sample);
    }
    // The labels go by position and have to follow the order of the sizes in the loop above.
    samples[0].what = "Wise statement, 10,000 transactions";
    samples[1].what = "Wise statement, 100,000";
    samples[2].what = "Wise statement, 1,000,000";
    if (dense) {
        Sample sample;
        sample.what = "dense rows without ids, 100 MiB";
        sample.name = "bank-transactions-1700000090000.csv";
        // With this last number the file comes to 104,855,588 bytes, about 2 kB below 100 MiB
        // (104,857,600). A larger number soon goes past that.
        sample.rows = write_dense(files / sample.name, 5577193);
        samples.push_back(sample);
    }
    for (const Sample& sample : samples) {
        std::printf("%-44s %9lld rows, %6.1f MiB\n", sample.name.c_str(),
                    static_cast<long long>(sample.rows),
                    static_cast<double>(fs::file_size(files / sample.name)) / (1 << 20));
    }
    if (sqlite) {
        run("SQLite", samples, files, [](size_t) { return std::string(); });
    }
    if (postgresql) {
        auto cluster = tarvish::test::PgCluster::start();
        if (!cluster) {
            std::printf("PostgreSQL  not measured: %s\n", cluster.error().c_str());
        } else {
            run("PostgreSQL", samples, files, [&](size_t i) {
                auto database = (*cluster)->create_database("ingest_" + std::to_string(i));
                return database ? *database : std::string("postgresql://missing");
            });
        }
    }
    // With an error code, remove_all() doesn't throw, so a failed clean-up can't spoil a finished
    // run.
    std::error_code error;
    fs::remove_all(files, error);
    return 0;
}
