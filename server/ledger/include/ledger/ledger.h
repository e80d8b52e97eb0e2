#pragma once

// The ledger: one de-duplicated transaction history built from the files that the
// upload server stores. It parses transaction exports, keeps diagnostics reports
// beside their runs, and answers the queries and exports of the ledger page. It has
// no HTTP side; every call is safe from several threads at once.
//
// Storage is SQLite (file ".ledger.sqlite3" in the data directory, WAL; the leading
// dot keeps uploads from ever taking its name or its WAL's) or
// PostgreSQL (a "postgresql://" or "postgres://" connection string), with one
// schema and one behaviour.
//
// Amounts are exact decimals written as text ("-3.50"), never floating point.
//
// Runs: every stored upload is a run. "{provider}-transactions-{ms}.csv" is a
// transactions run with rows; "scrape-diagnostics-{provider}-{ms}.json" is a
// diagnostics run holding a report, linked to the transactions runs of the same
// provider it follows (the report of a transactions run is the first report of its
// provider at or after its time, within ten minutes); any other file is a run of
// kind "other" without rows. A diagnostics run that is some transactions run's
// report is not listed on its own by list_runs; removed runs stay listed.
//
// De-duplication: a transaction is identified per provider by its key: "id:{id}"
// where the layout carries the provider's own id, otherwise
// "hash:{sha256 of the normalised fields}:{occurrence within the file}". Rows that
// share a provider id but differ in currency are one conversion whose legs are
// postings. Each transaction remembers every run that brought it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "ledger/types.h"

// The records these calls take and give (runs, transactions, filters, sums) are in
// ledger/types.h.

namespace tarvish::ledger {

class Ledger;

struct LedgerDeleter {
    void operator()(Ledger* ledger) const;
};
using LedgerPtr = std::unique_ptr<Ledger, LedgerDeleter>;

// `database` empty: SQLite (".ledger.sqlite3") in `data_dir`; "postgresql://..." or
// "postgres://...": PostgreSQL. The schema is created or migrated on opening.
Result<LedgerPtr> open_ledger(const std::string& database, const std::filesystem::path& data_dir);

struct IngestOutcome {
    int64_t run_id = 0;
    RunKind kind = RunKind::other;
    int64_t rows_total = 0;           // data rows in the file
    int64_t rows_new = 0;             // transactions the ledger did not have
    int64_t rows_known = 0;           // transactions already brought by another upload
    int64_t rows_merged = 0;          // rows repeating an earlier row of the file exactly
    std::optional<ParseError> error;  // the file is kept and listed, without rows
};

// Parses a stored file into the ledger. A file that cannot be parsed is still a run
// (with its error); the Result fails only when the database or the file cannot be
// read. Ingesting a stored name the ledger already has changes nothing and returns
// that run's outcome.
Result<IngestOutcome> ingest_upload(Ledger& ledger, const UploadRecord& upload);

// Records a stored file as a run waiting to be read, which its page shows as such until
// ingest_upload, or a later start after a crash, has read it; the run's id. A run being
// read is read again by that call, whatever it held. A stored name the ledger has already
// read keeps its run.
Result<int64_t> note_upload(Ledger& ledger, const UploadRecord& upload);
// The same unless a reading holds the ledger: then nothing is recorded (nullopt).
Result<std::optional<int64_t>> try_note_upload(Ledger& ledger, const UploadRecord& upload);

// Ingests every stored file of `data_dir` the ledger does not know yet, reading the
// original name and reception time from its ".meta.json" sidecar. Idempotent. A file
// whose ingest fails (the database refuses it, memory runs out) is set aside: a run
// without rows whose error says why, which later starts leave alone. The Result fails
// only when the directory or the database cannot be read, or the setting aside fails.
Result<void> ingest_existing(Ledger& ledger, const std::filesystem::path& data_dir);

// The two halves of ingest_existing, for a server that lists the stored files before it
// answers requests and reads them while it does: the stored names the ledger does not
// know yet, oldest first, and their ingest, which stops between two files once `stop`
// returns true.
Result<std::vector<std::string>> unread_files(Ledger& ledger,
                                              const std::filesystem::path& data_dir);
Result<void> ingest_stored(Ledger& ledger, const std::filesystem::path& data_dir,
                           const std::vector<std::string>& names,
                           const std::function<bool()>& stop);

// Parses a run's file again (after a parser fix): its rows are replaced by what the
// file gives now. A removed run comes back. Needs the file in the data directory.
Result<IngestOutcome> reingest_run(Ledger& ledger, int64_t run_id);

// Removes a run from the ledger; each of its transactions goes too unless another
// run also brought it. The stored file stays, and start-up does not bring the run
// back (reingest_run does).
Result<void> remove_run(Ledger& ledger, int64_t run_id);

struct RunList {
    std::vector<Run> runs;  // newest first
    int64_t total = 0;
};

Result<RunList> list_runs(Ledger& ledger, const Page& page);
// Removed runs are listed too, so that they can be brought back.
// Fails with "no such run" for an unknown id.
Result<RunDetail> get_run(Ledger& ledger, int64_t run_id);

struct TransactionPage {
    std::vector<Transaction> transactions;  // newest date first
    int64_t total = 0;                      // rows matching the filter
};

Result<TransactionPage> query_transactions(Ledger& ledger, const Filter& filter, const Page& page);

// A page of the matching transactions with their count and per-currency sums, read
// together as the ledger page shows them.
struct FilteredPage {
    TransactionPage page;
    std::vector<CurrencyTotal> totals;
};
Result<FilteredPage> query_page(Ledger& ledger, const Filter& filter, const Page& page);

// Per-currency sums of the postings of the matching transactions, by currency.
Result<std::vector<CurrencyTotal>> totals(Ledger& ledger, const Filter& filter);

// The exports in CSV, hledger journal and OFX form are read piece by piece through
// ledger/export_stream.h.

// {"total": N, "offset": N, "limit": N, "transactions": [...]}.
Result<std::string> export_json(Ledger& ledger, const Filter& filter, const Page& page);

// The failure a report records, or nullopt when it records no error or is not a JSON
// object. Only the steps' and errors' names, times and texts are kept while reading,
// so a report's console, page outline and step details cost no memory.
std::optional<ReportFailure> report_failure(std::string_view report_json);

// The failures recorded by the reports of these runs (a diagnostics run's own report,
// or the linked report of a transactions run), by run id; runs whose report records
// no error are absent.
Result<std::vector<std::pair<int64_t, ReportFailure>>> run_failures(
    Ledger& ledger, const std::vector<int64_t>& run_ids);

// Where a provider's running balance does not follow from the rows before it.
struct BalanceBreak {
    std::string currency;
    // The row after the break, as the file has it.
    std::string date;
    std::string provider_id;
    std::string description;
    std::string balance_before;  // what the row's own balance and amount say preceded it
    // The nearest balance before it that no row continues, when there is one, and how
    // far the two are apart (the missing or merged amount).
    std::string previous_balance;
    std::string previous_date;
    std::string gap;
};

struct BalanceCheck {
    std::vector<std::string> currencies;  // with a running balance, by code
    int64_t rows = 0;                     // rows whose balance was checked
    std::vector<BalanceBreak> breaks;     // by date
    int64_t unlisted_breaks = 0;          // breaks beyond those itemised
    bool too_large = false;               // the run has more rows than are checked
};

// Checks the running balance that some exports carry on each row (a Wise statement's
// "Running Balance") across the rows of one run, per currency: each row's balance less
// its amount must be the balance another row ends at, except for the first. The rows
// are matched by their balances, so their order in the file does not matter. Legs of a
// run's transactions without a balance of their own (the other side of a conversion)
// may close a gap of exactly their amount. nullopt when no row has a running balance.
inline constexpr int64_t kMostBalanceRows = 100000;
Result<std::optional<BalanceCheck>> check_running_balance(Ledger& ledger, int64_t run_id);

}  // namespace tarvish::ledger
