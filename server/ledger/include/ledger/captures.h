#pragma once

// Masked page captures: the third kind of stored file besides exports and reports. When
// a run fails, the application sends a masked copy of the page it failed on as
// "{provider}-capture-{milliseconds}.html"; it belongs to the report of its provider
// that it follows. Before a capture leaves the server for a bug report it is scanned
// for what the ledger knows of the person and for personal shapes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "ledger/types.h"

namespace tarvish::ledger {

class Ledger;

// A capture stays linked to a report this long after the report's time.
inline constexpr int64_t kCaptureWindowMs = 10 * 60 * 1000;

struct CaptureName {
    std::string provider;
    int64_t time_ms = 0;
};

// The provider and time a capture's file name gives, or nullopt for any other name.
std::optional<CaptureName> capture_name(std::string_view original_name);

struct Capture {
    int64_t run_id = 0;
    std::string original_name;
    std::filesystem::path path;
    uint64_t bytes = 0;
};

// The capture that belongs to a run's report: for a diagnostics run its own, for a
// transactions run that of its linked report. It is the first capture of the report's
// provider at or after the report's time, within kCaptureWindowMs, not removed.
Result<std::optional<Capture>> capture_of_run(Ledger& ledger, const RunDetail& detail);

struct Finding {
    std::string kind;  // "description", "counterparty", "amount", "e-mail address", "IBAN",
                       // "card number"
    std::string text;  // what was found, as the capture holds it
};

// Everything of `capture` that names the person: every description, counterparty and
// amount in the ledger, matched without regard to case and also after HTML entities
// and percent-encoding are decoded, and every e-mail address, IBAN (with a valid check
// sum) and card-number-like digit run (passing the Luhn check) that is not a masked
// placeholder of x, X and 0. At most `limit` findings.
Result<std::vector<Finding>> scan_capture(Ledger& ledger, std::string_view capture,
                                          size_t limit = 50);

// The page path a capture records, or empty when it records none.
std::string capture_path(std::string_view capture);

}  // namespace tarvish::ledger
