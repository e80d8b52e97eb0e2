#pragma once

// The ledger's web pages as HTML text: plain pages that read without JavaScript. Every
// value from the ledger, a file or a request is escaped for where it goes.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger/ledger.h"

namespace tarvish::server {

// Text for HTML element content and quoted attribute values; invalid UTF-8 is replaced.
std::string escape_html(std::string_view text);
// One query-string value, percent-encoded.
std::string encode_query_value(std::string_view text);
// "from=...&to=..." for the filter's non-empty fields, without a leading "?".
std::string filter_query(const ledger::Filter& filter);

// What every page needs besides its own content.
struct PageContext {
    std::string form_token;  // anti-forgery token for the page's forms
    bool can_log_out = false;
};

struct LedgerView {
    ledger::Filter filter;
    int64_t page = 1;  // 1-based
    int64_t page_size = 100;
    ledger::TransactionPage rows;
    std::vector<ledger::CurrencyTotal> totals;
};

std::string render_ledger_page(const PageContext& context, const LedgerView& view);

struct RunsView {
    int64_t page = 1;
    int64_t page_size = 50;
    ledger::RunList runs;
    // What the reports of the listed runs say went wrong, by run id.
    std::vector<std::pair<int64_t, ledger::ReportFailure>> failures;
};

std::string render_runs_page(const PageContext& context, const RunsView& view);

struct RunView {
    ledger::RunDetail detail;
    std::string notice;
    // A page of the transactions the run brought.
    int64_t page = 1;  // 1-based
    int64_t page_size = 50;
    ledger::TransactionPage rows;
    std::optional<ledger::BalanceCheck> balance;
    // The section about the run's masked page, already rendered; empty when it has none.
    std::string capture_html;
};

std::string render_run_page(const PageContext& context, const RunView& view);

std::string render_login_page(const PageContext& context, std::string_view next,
                              std::string_view message);
// A short page for an error the person should read.
// A page of this site around `body_html`, which the caller has escaped.
std::string render_page(const PageContext& context, std::string_view title,
                        std::string_view body_html);
std::string render_message_page(const PageContext& context, std::string_view title,
                                std::string_view message);

}  // namespace tarvish::server
