#pragma once

// The ledger's record types: runs, transactions, filters and sums, shared by the
// ledger's public calls and its parts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvish::ledger {

struct ParseError {
    std::string message;
    int64_t line = 0;  // 1-based line of the file; 0 when no line applies
};

struct Page {
    int64_t offset = 0;
    int64_t limit = 100;  // at most 1000
};

// What a stored file is, from its name: a transactions export, a diagnostics report, or
// any other file, kept without rows.
enum class RunKind { transactions, diagnostics, other };

// "transactions", "diagnostics" or "other", as the database and the pages write it.
std::string_view run_kind_name(RunKind kind);
// The kind a name gives; any unknown name is "other".
RunKind run_kind_of(std::string_view name);

// All fields optional (empty = no condition).
struct Filter {
    std::string date_from;  // YYYY-MM-DD, inclusive
    std::string date_to;    // YYYY-MM-DD, inclusive
    std::string currency;   // a currency of any of the transaction's postings
    std::string text;       // case-insensitive substring of description or counterparty
    std::string provider;
    int64_t run = 0;  // a run that brought the transaction; 0 = any
};

struct Run {
    int64_t id = 0;
    RunKind kind = RunKind::other;
    std::string provider;
    int64_t time_ms = 0;  // from the file name; else the reception time
    std::string time;     // time_ms as "2024-01-02T10:00:00.123Z"
    std::string stored_name;
    std::string original_name;
    uint64_t bytes = 0;
    std::string received_at;
    std::string layout;  // "wise-history", "wise-statement", "generic", "unknown", ""
    int64_t rows_total = 0;
    int64_t rows_new = 0;
    int64_t rows_known = 0;
    int64_t rows_merged = 0;  // rows repeating an earlier row exactly, merged with it
    int64_t merged_line = 0;  // the first of them
    std::optional<ParseError> error;
    std::optional<int64_t> report_run_id;  // the diagnostics run of a transactions run
    bool removed = false;
    // Stored and waiting to be read, or being read: then the rows read so far.
    bool reading = false;
    int64_t rows_read = 0;
};

struct RunDetail {
    Run run;
    // The diagnostics report (JSON text): the run's own for a diagnostics run, the
    // linked one for a transactions run; empty when there is none.
    std::string report_json;
    // For a diagnostics run: the transactions runs it reports on.
    std::vector<int64_t> transactions_run_ids;
};

// One leg of a transaction: its effect on the balance of one currency.
struct Posting {
    std::string amount;
    std::string currency;
};

struct Transaction {
    int64_t id = 0;
    std::string provider;
    std::string key;       // the stable de-duplication key
    std::string date;      // YYYY-MM-DD; empty for a row of an unknown layout
    std::string amount;    // signed; empty for a row of an unknown layout
    std::string currency;  // of `amount`
    std::string description;
    std::string counterparty;
    std::string provider_id;  // the provider's own id, when the layout has one
    std::string fee;          // empty when none
    std::string fee_currency;
    std::string status;  // the provider's status text, e.g. "COMPLETED"
    std::string exchange_rate;
    std::string layout;
    std::vector<Posting> postings;  // one per currency; two for a conversion
    std::string columns_json;       // the row's columns as the file had them (JSON object)
    std::vector<int64_t> run_ids;   // every run that brought it
};

struct CurrencyTotal {
    std::string currency;
    std::string amount;  // exact sum of the postings in that currency
    int64_t postings = 0;
};

// How a diagnostics report says its export went wrong: its first error and the last
// step taken before it.
struct ReportFailure {
    std::string error;  // the error's text, or its name when the text is empty
    std::string step;   // empty when no step came before the error
};

// One file the upload server has stored in the data directory.
struct UploadRecord {
    std::string stored_name;    // name in the data directory
    std::string original_name;  // name the client sent
    uint64_t bytes = 0;
    std::string received_at;     // "2024-01-02T10:00:00Z"
    std::filesystem::path path;  // full path of the stored file
};

}  // namespace tarvish::ledger
