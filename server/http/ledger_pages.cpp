// The ledger's web pages rendered as escaped HTML text.

#include "ledger_pages.h"

#include <algorithm>
#include <cstdio>

#include "core/text.h"
#include "core/utf8.h"
#include "ledger/report_summary.h"

namespace tarvish::server {
namespace {

// Builds whole HTML documents as strings: a public render function opens the page with head,
// appends its sections and closes with kFoot. The views arrive already filled, so rendering looks
// nothing up and changes nothing; data flows one way, from a view through small section helpers
// into one growing string. Plain text is escaped where it is inserted, while helpers such as
// run_status, hidden_token and pager return finished markup that must not be escaped again. The
// logged-out state and the form token come from PageContext. A section link is marked current only
// when `current` equals its label, so pages outside both sections pass an empty string.
std::string head(std::string_view title, std::string_view current, const PageContext& context) {
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
        escape_html(title) +
        " \xC2\xB7 tarvish ledger</title>\n"
        "<link rel=\"stylesheet\" href=\"/static/ledger.css\">\n"
        "<script src=\"/static/ledger.js\" defer></script>\n</head>\n<body>\n<header>\n"
        "<nav aria-label=\"Sections\">\n";
    for (const auto& [href, label] : {std::pair{"/", "Ledger"}, std::pair{"/runs", "Runs"}}) {
        html += std::string("<a href=\"") + href + "\"" +
                (current == label ? " aria-current=\"page\"" : "") + ">" + label + "</a>\n";
    }
    if (context.can_log_out) {
        html +=
            "<form class=\"logout\" method=\"post\" action=\"/logout\">"
            "<input type=\"hidden\" name=\"csrf\" value=\"" +
            escape_html(context.form_token) +
            "\"><button type=\"submit\">Log out</button></form>\n";
    }
    html += "</nav>\n</header>\n<main>\n";
    return html;
}

// Closes exactly the main, body and html elements that head leaves open, so the two have to change
// together. As a string_view it is wrapped in std::string wherever it is joined with `+`.
constexpr std::string_view kFoot = "</main>\n</body>\n</html>\n";

std::string number(int64_t value) {
    return std::to_string(value);
}

// "2024-01-02T10:00:00.123Z" shown as "2024-01-02 10:00:00".
std::string readable_time(std::string_view iso) {
    // substr takes at most 19 characters, which drops the fraction and the zone, and returns
    // shorter input whole. The size test below guards the index, so an empty time or a bare date
    // comes back unchanged.
    std::string text(iso.substr(0, 19));
    if (text.size() > 10 && text[10] == 'T') {
        text[10] = ' ';
    }
    return text;
}

// Points into the report's own lists and owns nothing, so the ReportSummary must outlive the
// entries made from it.
struct TimelineEntry {
    const ledger::ReportEntry* entry;
    std::string_view kind;  // "step", "error", "navigation"
    bool failed = false;
};

// The kept entries of a report's lists in order of time, the failed step marked.
std::vector<TimelineEntry> timeline_of(const ledger::ReportSummary& report) {
    // Merges three separate lists into one; each entry remembers its list as a kind, since
    // ReportEntry pointers alone would no longer tell steps from errors after sorting.
    std::vector<TimelineEntry> entries;
    for (const auto& [list, kind] :
         {std::pair{&report.steps, "step"}, std::pair{&report.errors, "error"},
          std::pair{&report.navigations, "navigation"}}) {
        for (const auto& entry : list->kept) {
            entries.push_back({&entry, kind, false});
        }
    }
    // The sort is stable, so entries with the same time keep the order they were added in: step,
    // error, navigation. A step that shares its time with the first error therefore still comes
    // before it and can be marked as the failed one.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.entry->t < b.entry->t; });
    // The failed step is the last step taken before the first error.
    const auto first_error = std::find_if(entries.begin(), entries.end(),
                                          [](const auto& e) { return e.kind == "error"; });
    // Walks back from the first error to the nearest step, passing over navigations. With steps at
    // 100 and 250, a navigation at 260 and an error at 300, the step at 250 is marked. Without an
    // error first_error is the end, and the second condition stops the loop before it marks
    // anything; an error with no step before it also marks nothing.
    for (auto it = first_error; it != entries.begin() && first_error != entries.end();) {
        --it;
        if (it->kind == "step") {
            it->failed = true;
            break;
        }
    }
    return entries;
}

// Takes the result of summarize_report as it is, failures included, and turns it into a list of
// facts, the timeline and notes on what was left out. The entries point into `read`, which lives
// for the whole call.
std::string render_timeline(const std::expected<ledger::ReportSummary, ledger::ParseError>& read) {
    // Two cases end here: text that did not parse, and JSON that parsed but is not an object. Only
    // the first has an error message, and error() may be called only when `read` holds no value,
    // hence the second test inside the message.
    if (!read || !read->is_object) {
        return "<p class=\"error\">The diagnostics report is not readable JSON" +
               (read ? std::string() : ": " + escape_html(read.error().message)) + ".</p>\n";
    }
    const ledger::ReportSummary& report = *read;
    std::string html = "<dl class=\"facts\">\n";
    for (const auto& [value, label] :
         {std::pair{&report.started_at, "Started"}, std::pair{&report.finished_at, "Finished"},
          std::pair{&report.url, "Last page"}}) {
        // Each fact is optional; one the report lacks gets no row at all rather than an empty one.
        if (*value) {
            html += std::string("<dt>") + label + "</dt><dd>" + escape_html(**value) + "</dd>\n";
        }
    }
    html += "</dl>\n";
    const auto entries = timeline_of(report);
    if (entries.empty()) {
        return html + "<p>The report records no steps, errors or navigations.</p>\n";
    }
    // The entries are sorted, so the front one is the earliest and no offset is negative. front()
    // needs the empty check above.
    const double start = entries.front().entry->t;
    html += "<ol class=\"timeline\">\n";
    for (const auto& item : entries) {
        const ledger::ReportEntry& entry = *item.entry;
        char offset[32];
        // Times are in milliseconds and shown as seconds since the first entry: with a start of
        // 1500, an entry at 4000 reads "+2.5 s". snprintf is bounded by the buffer and cuts off a
        // longer result.
        std::snprintf(offset, sizeof offset, "+%.1f s", (entry.t - start) / 1000.0);
        const std::string kind_label = item.kind == "step"    ? "Step"
                                       : item.kind == "error" ? "Error"
                                                              : "Navigation";
        html += "<li class=\"" + std::string(item.kind) + (item.failed ? " failed" : "") + "\">";
        html += "<span class=\"offset\">" + std::string(offset) + "</span> ";
        html += "<span class=\"kind\">" + kind_label + "</span> ";
        html += "<span class=\"name\">" + escape_html(entry.name) + "</span>";
        if (!entry.detail.empty()) {
            html += " <span class=\"detail\">" + escape_html(entry.detail) + "</span>";
        }
        if (item.failed) {
            html += " <strong class=\"flag\">Failed step</strong>";
        }
        if (!entry.stack.empty()) {
            html += "<details><summary>Stack</summary><pre>" + escape_html(entry.stack) +
                    "</pre></details>";
        }
        html += "</li>\n";
    }
    html += "</ol>\n";
    // Only the first entries of each list are shown; the rest are counted.
    for (const auto& [list, what] :
         {std::pair{&report.steps, "steps"}, std::pair{&report.errors, "errors"},
          std::pair{&report.navigations, "navigations"}}) {
        // `total` counts the whole list and `kept` holds only its beginning. A total of 230 with
        // 200 kept gives "The first 200 steps are shown, and 30 more"; when all were kept the
        // difference is 0 and no note appears.
        const int64_t more = list->total - static_cast<int64_t>(list->kept.size());
        if (more > 0) {
            html += "<p class=\"more\">The first " +
                    number(static_cast<int64_t>(list->kept.size())) + " " + what +
                    " are shown, and " + number(more) + " more.</p>\n";
        }
    }
    return html;
}

// The forms below that post include this field; the ledger's filter form uses GET and goes without
// it. The logout form in head writes the same field itself, so a change of the field's name has to
// be made in both places.
std::string hidden_token(const PageContext& context) {
    return "<input type=\"hidden\" name=\"csrf\" value=\"" + escape_html(context.form_token) +
           "\">";
}

std::string pager(std::string_view base, std::string_view query, int64_t page, int64_t page_size,
                  int64_t total, std::string_view what) {
    // Pages count from 1. Page 3 of 50 rows with a total of 120 starts at 2 * 50 + 1 = 101 and
    // ends at min(120, 150) = 120, so it reads "101–120 of 120" and has no Next link. An empty
    // list starts at 0 instead of 1.
    const int64_t first = total == 0 ? 0 : (page - 1) * page_size + 1;
    const int64_t last = std::min(total, page * page_size);
    // `query` must already be percent-encoded and carry no "?" and no page of its own. The
    // finished link is escaped as a whole when it goes into href, because its "&" separators need
    // escaping there.
    const std::string prefix =
        std::string(base) + "?" + std::string(query) + (query.empty() ? "" : "&") + "page=";
    std::string html = "<nav class=\"pager\" aria-label=\"Pages\">";
    if (page > 1) {
        html +=
            "<a rel=\"prev\" href=\"" + escape_html(prefix + number(page - 1)) + "\">Previous</a> ";
    }
    html += "<span class=\"count\">" + std::string(what) + " " + number(first) + "\xE2\x80\x93" +
            number(last) + " of " + number(total) + "</span>";
    if (last < total) {
        html += " <a rel=\"next\" href=\"" + escape_html(prefix + number(page + 1)) + "\">Next</a>";
    }
    return html + "</nav>\n";
}

}  // namespace

// Decodes first and escapes afterwards, so escape_markup works on repaired text instead of raw
// bytes. Call it once per value: a second pass would escape the first pass's output and show it
// literally.
std::string escape_html(std::string_view text) {
    return escape_markup(decode_utf8_lossy(text));
}

std::string encode_query_value(std::string_view text) {
    // Everything but unreserved characters is encoded, so a "&", "=" or "#" typed into a filter
    // stays part of its value and cannot split or end the query.
    return percent_encode(text, is_unreserved);
}

// The names written here match the fields of the filter form, so links and a submitted form
// describe a filter in the same way. Empty fields are left out: a currency of EUR and run 7 give
// "currency=EUR&run=7", and an empty filter gives an empty string.
std::string filter_query(const ledger::Filter& filter) {
    std::string query;
    for (const auto& [name, value] :
         {std::pair{"from", &filter.date_from}, std::pair{"to", &filter.date_to},
          std::pair{"currency", &filter.currency}, std::pair{"q", &filter.text},
          std::pair{"provider", &filter.provider}}) {
        if (!value->empty()) {
            query +=
                (query.empty() ? "" : "&") + std::string(name) + "=" + encode_query_value(*value);
        }
    }
    // Run 0 stands for no run filter. The separator is needed only when an earlier field was
    // written.
    if (filter.run != 0) {
        query += (query.empty() ? "run=" : "&run=") + number(filter.run);
    }
    return query;
}

// The one filter feeds the form, the download links and the pager, so all three keep the same
// selection while the person moves around.
std::string render_ledger_page(const PageContext& context, const LedgerView& view) {
    const auto& filter = view.filter;
    const std::string query = filter_query(filter);
    std::string html = head("Ledger", "Ledger", context);
    html += "<h1>Ledger</h1>\n";
    html += "<form class=\"filter\" method=\"get\" action=\"/\" role=\"search\">\n";
    html += "<label>From <input type=\"date\" name=\"from\" value=\"" +
            escape_html(filter.date_from) + "\"></label>\n";
    html += "<label>To <input type=\"date\" name=\"to\" value=\"" + escape_html(filter.date_to) +
            "\"></label>\n";
    html +=
        "<label>Currency <select name=\"currency\" data-autosubmit>"
        "<option value=\"\">All</option>";
    // The choices are the currencies among the totals handed in, not a fixed list.
    for (const auto& total : view.totals) {
        html += "<option" + std::string(total.currency == filter.currency ? " selected" : "") +
                ">" + escape_html(total.currency) + "</option>";
    }
    // With no totals the loop above offers no currency, so the chosen one is added by hand.
    // Otherwise the form would show "All" and the next submit would silently drop the currency
    // filter.
    if (!filter.currency.empty() && view.totals.empty()) {
        html += "<option selected>" + escape_html(filter.currency) + "</option>";
    }
    html += "</select></label>\n";
    html += "<label>Text <input type=\"search\" name=\"q\" value=\"" + escape_html(filter.text) +
            "\"></label>\n";
    // Provider and run have no visible control. A GET form replaces the query with its own fields,
    // so without these hidden inputs pressing Filter would lose both.
    if (!filter.provider.empty()) {
        html += "<input type=\"hidden\" name=\"provider\" value=\"" + escape_html(filter.provider) +
                "\">\n";
    }
    if (filter.run != 0) {
        html += "<input type=\"hidden\" name=\"run\" value=\"" + number(filter.run) + "\">\n";
    }
    html += "<button type=\"submit\">Filter</button> <a href=\"/\">Clear</a>\n</form>\n";
    if (filter.run != 0) {
        html += "<p class=\"notice\">Only the transactions that <a href=\"/runs/" +
                number(filter.run) + "\">run " + number(filter.run) + "</a> brought.</p>\n";
    }

    // The downloads get the filter but no page number, and no bare "?" when nothing is filtered.
    const std::string suffix = query.empty() ? "" : "?" + query;
    html += "<p class=\"downloads\">Download: <a href=\"" + escape_html("/ledger.csv" + suffix) +
            "\" download>CSV</a> \xC2\xB7 <a href=\"" + escape_html("/ledger.journal" + suffix) +
            "\" download>hledger journal</a> \xC2\xB7 <a href=\"" +
            escape_html("/ledger.ofx" + suffix) + "\" download>OFX</a></p>\n";

    html +=
        "<table class=\"totals\">\n<caption>Totals</caption>\n<thead><tr><th "
        "scope=\"col\">Currency</th><th scope=\"col\" class=\"num\">Amount</th><th "
        "scope=\"col\" class=\"num\">Postings</th></tr></thead>\n<tbody>\n";
    for (const auto& total : view.totals) {
        html += "<tr><td>" + escape_html(total.currency) + "</td><td class=\"num\">" +
                escape_html(total.amount) + "</td><td class=\"num\">" + number(total.postings) +
                "</td></tr>\n";
    }
    html += "</tbody>\n</table>\n";

    // The form, downloads and totals are already written at this point, so an empty result still
    // lets the person change the filter; only the table and pager are skipped.
    if (view.rows.total == 0) {
        html += "<p class=\"empty\">No transactions match.</p>\n";
        return html + std::string(kFoot);
    }
    html +=
        "<table class=\"ledger\" id=\"ledger\">\n<thead><tr><th scope=\"col\">Date</th><th "
        "scope=\"col\">Description</th><th scope=\"col\" class=\"num\">Amount</th><th "
        "scope=\"col\">Currency</th></tr></thead>\n<tbody>\n";
    for (const auto& row : view.rows.transactions) {
        std::string description = escape_html(row.description);
        // The counterparty is shown only when it adds something to the description.
        if (!row.counterparty.empty() && row.counterparty != row.description) {
            description +=
                " <span class=\"counterparty\">" + escape_html(row.counterparty) + "</span>";
        }
        // A transaction with several postings lists them all after its description, for example
        // "(-10.00 EUR, 11.00 USD)". The list is joined as plain text and escaped once.
        if (row.postings.size() > 1) {
            std::string legs;
            for (const auto& posting : row.postings) {
                legs += (legs.empty() ? "" : ", ") + posting.amount + " " + posting.currency;
            }
            description += " <span class=\"legs\">(" + escape_html(legs) + ")</span>";
        }
        // With no amount to show, the row falls back to its columns_json, so the reader still sees
        // what was recorded.
        if (row.amount.empty()) {
            description += " <span class=\"raw\">" + escape_html(row.columns_json) + "</span>";
        }
        // Amounts are text and are never parsed here; a leading minus sign alone decides the
        // styling. An empty amount is simply not negative.
        const bool negative = row.amount.starts_with('-');
        html += "<tr><td>" + escape_html(row.date) + "</td><td>" + description +
                "</td><td class=\"num" + (negative ? " out" : "") + "\">" +
                escape_html(row.amount) + "</td><td>" + escape_html(row.currency) + "</td></tr>\n";
    }
    html += "</tbody>\n</table>\n";
    html += pager("/", query, view.page, view.page_size, view.rows.total, "Transactions");
    return html + std::string(kFoot);
}

namespace {

// The Runs list keeps each row short; the run's page shows the whole error.
constexpr size_t kListedErrorBytes = 200;

// At most `longest` bytes of `text`, cut between two characters.
std::string shortened(std::string_view text, size_t longest) {
    // Passing npos as `longest` turns shortening off, since no text is longer. This also makes
    // text[end] below valid, because past this point the text has at least one byte beyond
    // `longest`.
    if (text.size() <= longest) {
        return std::string(text);
    }
    size_t end = longest;
    // In UTF-8 a byte of the form 10xxxxxx continues a character. If the first byte to be dropped
    // is one, the cut would split a character, so it moves back to that character's first byte.
    // For "a" followed by a two-byte character and a limit of 2, byte 2 is a continuation, the cut
    // moves to 1, and "a…" remains.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return std::string(text.substr(0, end)) + "\xE2\x80\xA6";
}

// "Failed: {error} (failed step: {step})", escaped; the list shows long errors cut short.
std::string failure_text(const ledger::ReportFailure& failure, size_t longest) {
    // Shortens before escaping; the other way round the cut could fall inside an entity such as
    // "&amp;". The limit applies to the error only, and the step name is shown in full.
    return "<span class=\"error\">Failed: " + escape_html(shortened(failure.error, longest)) +
           (failure.step.empty() ? "" : " (failed step: " + escape_html(failure.step) + ")") +
           "</span>";
}

// What happened to a run, in the words of the Runs list and the run's page; `failure`
// is what the run's diagnostics report says went wrong, if anything.
std::string run_status(const ledger::Run& run, const ledger::ReportFailure* failure,
                       size_t longest_error) {
    // The order of these checks decides which state wins. Removal hides everything else, a reading
    // in progress comes before any outcome, and the report's failure counts only when the run has
    // no error of its own. The result is finished HTML.
    if (run.removed) {
        return "Removed";
    }
    // An upload is answered once stored; until its reading is committed its run says so.
    if (run.reading) {
        return "<span class=\"reading\">Reading\xE2\x80\xA6" +
               (run.rows_read > 0 ? " " + number(run.rows_read) + " rows so far" : std::string()) +
               "</span>";
    }
    if (failure && !run.error) {
        // Row counts mean something only for a transactions file, so other kinds show the failure
        // alone. A transactions run can be read although its report tells of a failure, and then
        // shows both, as in "Failed: ... · 12 rows read · 2 merged".
        if (run.kind != ledger::RunKind::transactions) {
            return failure_text(*failure, longest_error);
        }
        std::string status = failure_text(*failure, longest_error) + " \xC2\xB7 " +
                             number(run.rows_total) + (run.rows_total == 1 ? " row" : " rows") +
                             " read";
        if (run.rows_merged > 0) {
            status +=
                " \xC2\xB7 <span class=\"warning\">" + number(run.rows_merged) + " merged</span>";
        }
        return status;
    }
    if (run.error) {
        // The wording depends on the kind of run. A line number of 0 or less means the error has
        // no known line, and the line is left out.
        return "<span class=\"error\">" +
               std::string(run.kind == ledger::RunKind::transactions ? "Set aside: "
                                                                     : "Not read: ") +
               escape_html(run.error->message) +
               (run.error->line > 0 ? " (line " + number(run.error->line) + ")" : "") + "</span>";
    }
    if (run.kind == ledger::RunKind::transactions) {
        std::string status = "Uploaded and read: " + number(run.rows_total) +
                             (run.rows_total == 1 ? " row" : " rows");
        if (run.rows_merged > 0) {
            status +=
                " \xC2\xB7 <span class=\"warning\">" + number(run.rows_merged) + " merged</span>";
        }
        return status;
    }
    // A CSV file that was not recognised as transactions would otherwise show just the name of its
    // kind. The warning tells the person which file name would have been read.
    if (run.kind == ledger::RunKind::other && run.original_name.ends_with(".csv")) {
        return "<span class=\"warning\">Stored, not read: only files named "
               "{provider}-transactions-{milliseconds}.csv are read into the ledger</span>";
    }
    return escape_html(ledger::run_kind_name(run.kind));
}

// The transactions a run brought, a page at a time, each marked new or already known.
std::string render_run_transactions(const RunView& view) {
    const auto& run = view.detail.run;
    const std::string id = number(run.id);
    std::string html = "<h2>Transactions</h2>\n";
    // An empty result has two causes that the reader should be able to tell apart, so a removed
    // run gets its own sentence.
    if (view.rows.total == 0) {
        return html + "<p class=\"empty\">" +
               (run.removed ? "The run is removed: its transactions are no longer in the ledger."
                            : "This run brought no transactions.") +
               "</p>\n";
    }
    html += "<p><a href=\"/?run=" + id + "\">Show them in the ledger</a> (with " +
            "their totals and downloads)</p>\n";
    html +=
        "<table class=\"ledger\" id=\"run-transactions\">\n<thead><tr><th "
        "scope=\"col\">Date</th><th scope=\"col\">Description</th><th scope=\"col\" "
        "class=\"num\">Amount</th><th scope=\"col\">Currency</th><th "
        "scope=\"col\">In the ledger</th></tr></thead>\n<tbody>\n";
    for (const auto& row : view.rows.transactions) {
        // A transaction is new to the ledger with the first run that brought it.
        const bool is_new = !row.run_ids.empty() && row.run_ids.front() == run.id;
        std::string known;
        if (is_new) {
            known = "<span class=\"new\">New</span>";
        } else {
            known = "Already known";
            if (!row.run_ids.empty()) {
                const std::string first = number(row.run_ids.front());
                known += " (<a href=\"/runs/" + first + "\">run " + first + "</a>)";
            }
        }
        std::string description = escape_html(row.description);
        if (row.postings.size() > 1) {
            std::string legs;
            for (const auto& posting : row.postings) {
                legs += (legs.empty() ? "" : ", ") + posting.amount + " " + posting.currency;
            }
            description += " <span class=\"legs\">(" + escape_html(legs) + ")</span>";
        }
        const bool negative = row.amount.starts_with('-');
        html += "<tr><td>" + escape_html(row.date) + "</td><td>" + description +
                "</td><td class=\"num" + (negative ? " out" : "") + "\">" +
                escape_html(row.amount) + "</td><td>" + escape_html(row.currency) + "</td><td>" +
                known + "</td></tr>\n";
    }
    html += "</tbody>\n</table>\n";
    // The query is empty because the run is already named by the path; page links become
    // "/runs/7?page=2".
    return html +
           pager("/runs/" + id, "", view.page, view.page_size, view.rows.total, "Transactions");
}

std::string join_currencies(const std::vector<std::string>& codes) {
    std::string text;
    for (size_t i = 0; i < codes.size(); ++i) {
        // Testing for the first item before the last keeps a single code free of "and". Three
        // codes read "EUR, USD and GBP", two read "EUR and USD".
        text += (i == 0 ? "" : i + 1 == codes.size() ? " and " : ", ") + codes[i];
    }
    return text;
}

// Whether the provider's running balance follows from row to row, in words.
std::string render_balance_check(const ledger::BalanceCheck& check) {
    std::string html = "<h2>Running balance</h2>\n";
    // Must come first: when the check was not made, an empty list of breaks would otherwise be
    // reported as a balance that checks out.
    if (check.too_large) {
        return html + "<p>The running balance was not checked: the run has more than " +
               number(ledger::kMostBalanceRows) + " rows.</p>\n";
    }
    const std::string currencies = escape_html(join_currencies(check.currencies));
    if (check.breaks.empty()) {
        return html + "<p class=\"balance-ok\">The running balance checks out: the " +
               number(check.rows) + (check.rows == 1 ? " row" : " rows") + " in " + currencies +
               " follow one another without a break.</p>\n";
    }
    // The headline counts listed and unlisted breaks together: 20 listed and 5 unlisted read "25
    // times", and the last list item then accounts for the other 5.
    const int64_t count = static_cast<int64_t>(check.breaks.size()) + check.unlisted_breaks;
    html += "<p class=\"error\">The running balance breaks " +
            (count == 1 ? std::string("once") : number(count) + " times") +
            ": a row is missing or was merged where the balance does not follow.</p>\n"
            "<ul class=\"breaks\">\n";
    for (const auto& item : check.breaks) {
        // The bracket appears when the id or the description is known, and the comma only when
        // both are.
        std::string row = "the row of " + item.date;
        if (!item.provider_id.empty() || !item.description.empty()) {
            row += " (" + item.provider_id +
                   (item.provider_id.empty() || item.description.empty() ? "" : ", ") +
                   item.description + ")";
        }
        // The sentence is put together as plain text and escaped as a whole when the list item is
        // written, so no markup may be added to it and its parts must not be escaped beforehand.
        std::string text = "In " + item.currency + ", before " + row +
                           ": its balance and amount say the balance was " + item.balance_before +
                           " " + item.currency + " before it, but ";
        // An empty previous balance means there is nothing to compare with, so neither a gap nor a
        // date can be given. In the other case the gap is printed as received, not worked out
        // here.
        if (item.previous_balance.empty()) {
            text += "no earlier row ends at that balance.";
        } else {
            text += "the rows before it bring the balance to " + item.previous_balance + " " +
                    item.currency + " (on " + item.previous_date + "): a row of " + item.gap + " " +
                    item.currency + " is missing or was merged.";
        }
        html += "<li>" + escape_html(text) + "</li>\n";
    }
    if (check.unlisted_breaks > 0) {
        html += "<li>and " + number(check.unlisted_breaks) + " more, not listed here.</li>\n";
    }
    return html + "</ul>\n";
}

}  // namespace

std::string render_runs_page(const PageContext& context, const RunsView& view) {
    std::string html = head("Runs", "Runs", context);
    html += "<h1>Runs</h1>\n";
    if (view.runs.total == 0) {
        html += "<p class=\"empty\">No uploads yet.</p>\n";
        return html + std::string(kFoot);
    }
    html +=
        "<table class=\"runs\">\n<thead><tr><th scope=\"col\">Time</th><th "
        "scope=\"col\">Provider</th><th scope=\"col\">File</th><th scope=\"col\" "
        "class=\"num\">New</th><th scope=\"col\" class=\"num\">Known</th><th "
        "scope=\"col\">Status</th></tr></thead>\n<tbody>\n";
    for (const auto& run : view.runs.runs) {
        // Failures are matched by run id, not by position, because only some runs have one. The
        // pointer passed on refers into the view, which outlives the call; a run without an entry
        // passes null.
        const auto failure = std::find_if(view.failures.begin(), view.failures.end(),
                                          [&](const auto& entry) { return entry.first == run.id; });
        std::string result = run_status(
            run, failure == view.failures.end() ? nullptr : &failure->second, kListedErrorBytes);
        if (run.report_run_id) {
            result += " \xC2\xB7 report";
        }
        // A removed run can be brought back straight from the list. The form is appended to the
        // status markup, which is why `result` goes into the cell unescaped.
        if (run.removed) {
            result += " <form class=\"inline\" method=\"post\" action=\"/runs/" + number(run.id) +
                      "/reingest\">" + hidden_token(context) +
                      "<button type=\"submit\">Re-ingest</button></form>";
        }
        html += "<tr" + std::string(run.removed ? " class=\"removed\"" : "") +
                "><td><a href=\"/runs/" + number(run.id) + "\"><time datetime=\"" +
                escape_html(run.time) + "\">" + escape_html(readable_time(run.time)) +
                "</time></a></td><td>" + escape_html(run.provider) + "</td><td>" +
                escape_html(run.original_name) + "</td><td class=\"num\">" + number(run.rows_new) +
                "</td><td class=\"num\">" + number(run.rows_known) + "</td><td>" + result +
                "</td></tr>\n";
    }
    html += "</tbody>\n</table>\n";
    html += pager("/runs", "", view.page, view.page_size, view.runs.total, "Runs");
    return html + std::string(kFoot);
}

std::string render_run_page(const PageContext& context, const RunView& view) {
    const auto& detail = view.detail;
    const auto& run = detail.run;
    const std::string_view notice = view.notice;
    // The layers keep three cases apart: no optional value means the run has no report, an
    // expected with an error means the report did not parse, and a value is a summary. The report
    // is read once here and serves both the status and the timeline.
    std::optional<std::expected<ledger::ReportSummary, ledger::ParseError>> report;
    if (!detail.report_json.empty()) {
        report = ledger::summarize_report(detail.report_json);
    }
    // An unreadable report, or one that is not an object, yields no failure here, so the status
    // rests on the run alone; the timeline section is where the problem is shown.
    const auto failure =
        report && *report && (*report)->is_object ? (*report)->failure : std::nullopt;
    std::string html = head("Run " + number(run.id), "", context);
    html += "<h1>Run of " +
            escape_html(run.provider.empty() ? "an unknown provider" : run.provider) +
            " at <time datetime=\"" + escape_html(run.time) + "\">" +
            escape_html(readable_time(run.time)) + "</time></h1>\n";
    if (!notice.empty()) {
        html += "<p class=\"notice\" role=\"status\">" + escape_html(notice) + "</p>\n";
    }
    html += "<dl class=\"facts\">\n";
    // The label and value are inserted as they are, because several values contain links or spans.
    // Callers have to escape text before passing it.
    const auto fact = [&](std::string_view label, const std::string& value) {
        html += "<dt>" + std::string(label) + "</dt><dd>" + value + "</dd>\n";
    };
    fact("File", escape_html(run.original_name));
    fact("Stored as", escape_html(run.stored_name));
    fact("Size", number(static_cast<int64_t>(run.bytes)) + " bytes");
    fact("Received", escape_html(run.received_at));
    fact("Kind", escape_html(ledger::run_kind_name(run.kind)));
    // The run's page passes npos as the limit, so the error that the Runs list cuts short appears
    // here in full.
    fact("Status", run_status(run, failure ? &*failure : nullptr, std::string::npos));
    if (!run.layout.empty()) {
        fact("Layout", escape_html(run.layout));
    }
    if (run.kind == ledger::RunKind::transactions) {
        fact("Rows", number(run.rows_total) + " (" + number(run.rows_new) + " new, " +
                         number(run.rows_known) + " already known)");
    }
    if (run.rows_merged > 0) {
        fact("Merged",
             "<span class=\"warning\">" + number(run.rows_merged) +
                 (run.rows_merged == 1 ? " row repeated" : " rows repeated") +
                 " an earlier row exactly and " + (run.rows_merged == 1 ? "was" : "were") +
                 " merged with it (the first at line " + number(run.merged_line) + ")</span>");
    }
    if (run.error) {
        fact("Parse error",
             "<span class=\"error\">" + escape_html(run.error->message) +
                 (run.error->line > 0 ? " (line " + number(run.error->line) + ")" : "") +
                 "</span>");
    }
    if (run.removed) {
        fact("State", "Removed from the ledger");
    }
    // The link between a report and its transactions is shown from both sides: a report's run
    // lists each transactions run it belongs to, and a run that has a report links to the report's
    // run.
    for (const int64_t id : detail.transactions_run_ids) {
        fact("Reports on", "<a href=\"/runs/" + number(id) + "\">run " + number(id) + "</a>");
    }
    if (run.report_run_id) {
        fact("Report", "<a href=\"/runs/" + number(*run.report_run_id) + "\">run " +
                           number(*run.report_run_id) + "</a>");
    }
    html += "</dl>\n<div class=\"actions\">\n";
    // Re-ingest is offered in every state, while Remove is left out once the run is removed. The
    // data-confirm text has an effect only through script; in plain HTML the form posts at once.
    html += "<form method=\"post\" action=\"/runs/" + number(run.id) + "/reingest\">" +
            hidden_token(context) + "<button type=\"submit\">Re-ingest</button></form>\n";
    if (!run.removed) {
        html += "<form method=\"post\" action=\"/runs/" + number(run.id) +
                "/remove\" data-confirm=\"Remove this run from the ledger? Its transactions go "
                "too unless another upload also brought them.\">" +
                hidden_token(context) + "<button type=\"submit\">Remove</button></form>\n";
    }
    html += "</div>\n";
    if (run.kind == ledger::RunKind::transactions) {
        html += render_run_transactions(view);
    }
    if (view.balance) {
        html += render_balance_check(*view.balance);
    }
    html += "<h2>Diagnostics report</h2>\n";
    if (detail.report_json.empty()) {
        html += "<p>No diagnostics report belongs to this run.</p>\n";
    } else {
        // Dereferencing is valid because `report` was filled under the same condition, a non-empty
        // report_json. Keep the two tests alike.
        html += render_timeline(*report);
    }
    // The capture section is finished markup from the caller and is inserted unchanged; when empty
    // it adds nothing.
    return html + view.capture_html + std::string(kFoot);
}

std::string render_login_page(const PageContext& context, std::string_view next,
                              std::string_view message) {
    // `next` travels through the form as a hidden field, so the post to /login carries it along
    // with the token. A message, when there is one, is announced as an alert above the form.
    std::string html = head("Log in", "", context);
    html += "<h1>Log in</h1>\n";
    if (!message.empty()) {
        html += "<p class=\"error\" role=\"alert\">" + escape_html(message) + "</p>\n";
    }
    html += "<form class=\"login\" method=\"post\" action=\"/login\">" + hidden_token(context) +
            "<input type=\"hidden\" name=\"next\" value=\"" + escape_html(next) +
            "\">\n<label>Token <input type=\"password\" name=\"token\" "
            "autocomplete=\"current-password\" required autofocus></label>\n"
            "<button type=\"submit\">Log in</button>\n</form>\n"
            "<p>The token is the first line of the server's token file.</p>\n";
    return html + std::string(kFoot);
}

std::string render_page(const PageContext& context, std::string_view title,
                        std::string_view body_html) {
    // Only the title is escaped, inside head; the body goes in exactly as passed, so any plain
    // text within it must have been escaped by then.
    return head(title, "", context) + std::string(body_html) + std::string(kFoot);
}

std::string render_message_page(const PageContext& context, std::string_view title,
                                std::string_view message) {
    // Takes both arguments as plain text, unlike render_page. The title is passed raw to head,
    // which escapes it itself, and is escaped separately for the heading.
    return head(title, "", context) + "<h1>" + escape_html(title) + "</h1>\n<p>" +
           escape_html(message) + "</p>\n" + std::string(kFoot);
}

}  // namespace tarvish::server
