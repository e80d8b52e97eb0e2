// The ledger's routes: its pages, run actions, exports and JSON API, each declaring who may reach
// it.

#include "ledger_routes.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle_page.h"
#include "capture_routes.h"
#include "core/try.h"
#include "ledger/export_stream.h"
#include "ledger_pages.h"
#include "web_assets.h"

namespace tarvish::server {
namespace {

// Answers the ledger's HTTP requests by turning query strings into ledger calls and their results
// into pages, JSON or downloads. install_ledger_routes binds paths to the methods of one shared
// Site, which keeps only references to the ledger and the access rules. The ledger and runs pages,
// the exports and the JSON API parse their parameters before calling the ledger, so a bad one gets
// a 400 without a query. Pages are rendered whole inside the handler, while an export's body is
// pulled piece by piece through send_piece once the handler has returned.
constexpr std::string_view kHtml = "text/html; charset=utf-8";
// Each page size serves both as the query's limit and as the view's page_size, so the rows fetched
// and the page links agree. Page 3 of the ledger starts at offset (3 - 1) * 100 = 200.
constexpr int64_t kLedgerPageSize = 100;
constexpr int64_t kRunsPageSize = 50;
constexpr int64_t kRunTransactionsPageSize = 50;

// Inline scripts and styles are blocked by this policy, so pages have to load theirs from this
// server. httplib's set_header adds a header rather than replacing one of the same name, so call
// this once per answer.
void page_headers(httplib::Response& res) {
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                   "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; "
                   "base-uri 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    // Same-origin rather than no-referrer: with no-referrer, browsers send "Origin: null"
    // on the pages' own forms, which the forms refuse.
    res.set_header("Referrer-Policy", "same-origin");
    // Pages carry ledger data and form tokens, which must not linger in a cache.
    res.set_header("Cache-Control", "no-store");
}

// Accepts a whole string of decimal digits that fits int64_t. "12x" fails because parsing stops
// before the end, "-1" because it is negative, "" because it is empty, and a number too large
// because from_chars reports it as out of range.
std::optional<int64_t> parse_count(std::string_view text) {
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0) {
        return std::nullopt;
    }
    return value;
}

// Tests the shape and not the calendar: "2024-02-31" passes.
bool is_date(std::string_view text) {
    // The size test comes first so that the fixed indexes here and in the loop are within the
    // text.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return false;
    }
    for (const size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

// An empty text passes, which filter_of relies on for filters that were not given. The ranges are
// spelled out so that the answer does not depend on the locale and non-ASCII bytes are refused.
bool is_word(std::string_view text, size_t longest) {
    if (text.size() > longest) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-')) {
            return false;
        }
    }
    return true;
}

// The filter of the page, the exports and the API, from the query string.
Result<ledger::Filter> filter_of(const httplib::Request& req) {
    ledger::Filter filter;
    // get_param_value gives an empty string for a missing parameter, so "not given" and "given
    // empty" are the same filter.
    filter.date_from = req.get_param_value("from");
    filter.date_to = req.get_param_value("to");
    filter.currency = req.get_param_value("currency");
    filter.text = req.get_param_value("q");
    filter.provider = req.get_param_value("provider");
    for (const auto* date : {&filter.date_from, &filter.date_to}) {
        if (!date->empty() && !is_date(*date)) {
            return fail("dates are written YYYY-MM-DD");
        }
    }
    if (!is_word(filter.currency, 16)) {
        return fail("a currency is a code such as EUR");
    }
    for (char& c : filter.currency) {
        // "eur" becomes "EUR". is_word has already limited the text to ASCII; the cast to unsigned
        // char is there because toupper is undefined for negative values.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (!is_word(filter.provider, 64)) {
        return fail("a provider is an id such as wise");
    }
    // The limit counts bytes, not characters: 150 two-byte letters make 300 bytes and are refused.
    if (filter.text.size() > 200) {
        return fail("the search text is longer than 200 bytes");
    }
    if (const std::string run = req.get_param_value("run"); !run.empty()) {
        // Eighteen digits fit int64_t whatever they are, and it is the same bound that the /runs/
        // route patterns set. Zero is refused just below, so a filter that has a run names a
        // positive one.
        const auto id = run.size() <= 18 && run.front() != '+' ? parse_count(run) : std::nullopt;
        if (!id || *id == 0) {
            return fail("a run is a number such as 12");
        }
        filter.run = *id;
    }
    return filter;
}

// The 1-based page number of a listing.
Result<int64_t> page_of(const httplib::Request& req) {
    // Only a missing parameter means page 1; "page=" is present but empty, so it fails to parse
    // and is refused.
    if (!req.has_param("page")) {
        return 1;
    }
    const auto page = parse_count(req.get_param_value("page"));
    // The upper bound keeps the callers' offset arithmetic far from overflow: page 100000000 at
    // 100 rows gives an offset just under 10^10.
    if (!page || *page < 1 || *page > 100000000) {
        return fail("the page is a number from 1");
    }
    return *page;
}

// A path of this site to return to after logging in, or "/".
std::string local_target(std::string_view target) {
    // "/runs?page=2" is kept. "//host" is refused because browsers read it as another site's
    // address, and a backslash because they treat it like a slash.
    if (target.starts_with('/') && !target.starts_with("//") &&
        target.find('\\') == std::string_view::npos && target.size() < 2000) {
        for (const char c : target) {
            // This refuses spaces and control characters; the result goes into a Location header,
            // where a line break would end the header. Without the cast, UTF-8 bytes from 0x80 up
            // could be negative as char and be refused too.
            if (static_cast<unsigned char>(c) < 0x21) {
                return "/";
            }
        }
        return std::string(target);
    }
    return "/";
}

// The name is used in the route's path, the download's file name and the log, so changing one here
// changes all three. The switch has no default so that a compiler can warn about a format added
// without a name.
std::string_view export_name(ledger::ExportFormat format) {
    switch (format) {
        case ledger::ExportFormat::csv:
            return "csv";
        case ledger::ExportFormat::journal:
            return "journal";
        case ledger::ExportFormat::ofx:
            return "ofx";
    }
    return "";
}

std::string_view export_content_type(ledger::ExportFormat format) {
    switch (format) {
        case ledger::ExportFormat::csv:
            return "text/csv; charset=utf-8";
        case ledger::ExportFormat::journal:
            return "text/plain; charset=utf-8";
        case ledger::ExportFormat::ofx:
            return "application/x-ofx";
    }
    return "";
}

// An export on its way to a client: the stream and its next piece.
struct Sending {
    // Keeps its own reading position, so pieces must be taken strictly in order.
    ledger::ExportStream stream;
    // Bytes read from the stream but not yet taken by the client; empty means that send_piece must
    // fetch more.
    std::string piece;
    std::string client;
    std::string name;
    // Counts only bytes the sink has accepted, so the log tells how much was handed over before a
    // cut.
    uint64_t sent = 0;
};

// Sends one piece of an export as one chunk. A failure, or a client that has gone, ends
// the answer without its last chunk, so that the client sees it cut rather than whole.
bool send_piece(Sending& sending, httplib::DataSink& sink) {
    // On the first call the piece that export_file read is normally still waiting, so nothing is
    // fetched. Say it is 4000 bytes: they are written, sent becomes 4000, the piece is cleared,
    // and the next call comes in here to read on.
    if (sending.piece.empty()) {
        auto next = sending.stream.next();
        if (!next) {
            std::fprintf(stderr, "ledger error: %s; the %s export to %s was cut after %llu bytes\n",
                         next.error().c_str(), sending.name.c_str(), sending.client.c_str(),
                         static_cast<unsigned long long>(sending.sent));
            return false;
        }
        // An empty piece from the stream marks its end. done() writes the closing chunk that tells
        // the client the export is complete.
        if (next->empty()) {
            sink.done();
            return true;
        }
        sending.piece = std::move(*next);
    }
    if (!sink.write(sending.piece.data(), sending.piece.size())) {
        std::fprintf(stderr, "the %s export to %s stopped after %llu bytes: the client is gone\n",
                     sending.name.c_str(), sending.client.c_str(),
                     static_cast<unsigned long long>(sending.sent));
        return false;
    }
    // Count before clearing, since clearing sets the size to zero. The cleared piece is what makes
    // the next call fetch.
    sending.sent += sending.piece.size();
    sending.piece.clear();
    return true;
}

// One Site is shared by the handlers of many connections, each on its own thread. It holds no
// per-request state; anything that belongs to a request stays in local variables.
class Site {
public:
    Site(ledger::Ledger& ledger, Access& access) : m_ledger(ledger), m_access(access) {}

    // A logged-in browser gets a Log out button; HTTP Basic has nothing to end.
    PageContext context(const httplib::Request& req, bool logged_in = true) const {
        // The first value is the token that the page's forms send back as "csrf" and that
        // form_allowed checks. The button needs a logged-in page, a server that requires a token,
        // and a request without Basic credentials.
        return {m_access.form_token(req),
                logged_in && m_access.token_required() && !basic_credentials(req).has_value()};
    }

    // Message pages go through page_headers as well, so an error has the same policy as a normal
    // page. It fills the whole answer, so callers return straight after it and must not have set
    // the page headers themselves.
    void html(const httplib::Request& req, httplib::Response& res, int status,
              std::string_view title, std::string_view message) {
        page_headers(res);
        res.status = status;
        res.set_content(render_message_page(context(req), title, message), std::string(kHtml));
    }

    void ledger_page(const httplib::Request& req, httplib::Response& res) {
        // Both are parsed before either is tested; if both are wrong, the filter's message is the
        // one shown.
        auto filter = filter_of(req);
        auto page = page_of(req);
        if (!filter || !page) {
            html(req, res, 400, "Cannot filter", !filter ? filter.error() : page.error());
            return;
        }
        LedgerView view;
        view.filter = *filter;
        view.page = *page;
        view.page_size = kLedgerPageSize;
        // One call yields the page's rows and the totals for the filter. Page 1 asks for offset 0,
        // page 2 for offset 100.
        auto found = ledger::query_page(m_ledger, view.filter,
                                        {(view.page - 1) * kLedgerPageSize, kLedgerPageSize});
        if (!found) {
            database_error(req, res, found.error());
            return;
        }
        view.rows = std::move(found->page);
        view.totals = std::move(found->totals);
        page_headers(res);
        res.set_content(render_ledger_page(context(req), view), std::string(kHtml));
    }

    void runs_page(const httplib::Request& req, httplib::Response& res) {
        auto page = page_of(req);
        if (!page) {
            html(req, res, 400, "Cannot list runs", page.error());
            return;
        }
        RunsView view;
        view.page = *page;
        view.page_size = kRunsPageSize;
        auto runs = ledger::list_runs(m_ledger, {(view.page - 1) * kRunsPageSize, kRunsPageSize});
        if (!runs) {
            database_error(req, res, runs.error());
            return;
        }
        view.runs = std::move(*runs);
        // Gathers the runs that name a report run or are diagnostics themselves, so that one call
        // fetches the failures for the whole page instead of one call per row.
        std::vector<int64_t> reported;
        for (const auto& run : view.runs.runs) {
            if (run.report_run_id || run.kind == ledger::RunKind::diagnostics) {
                reported.push_back(run.id);
            }
        }
        auto failures = ledger::run_failures(m_ledger, reported);
        if (!failures) {
            database_error(req, res, failures.error());
            return;
        }
        view.failures = std::move(*failures);
        page_headers(res);
        res.set_content(render_runs_page(context(req), view), std::string(kHtml));
    }

    void run_page(const httplib::Request& req, httplib::Response& res) {
        const auto id = parse_count(req.matches[1].str());
        // Starts out as a failure, so that a number that did not parse takes the same 404 branch
        // as a failed lookup.
        Result<ledger::RunDetail> detail = fail("no such run");
        if (id) {
            detail = ledger::get_run(m_ledger, *id);
        }
        if (!detail) {
            html(req, res, 404, "No such run", "There is no run with this number.");
            return;
        }
        auto page = page_of(req);
        if (!page) {
            html(req, res, 400, "Cannot list the run's transactions", page.error());
            return;
        }
        RunView view;
        view.detail = std::move(*detail);
        // run_action's redirect sets this word. It only selects one of two fixed sentences and is
        // not itself put in the notice; another value shows no notice.
        const std::string done = req.get_param_value("done");
        if (done == "reingest") {
            view.notice = "The run was ingested again.";
        } else if (done == "remove") {
            view.notice = "The run was removed from the ledger.";
        }
        view.page = *page;
        view.page_size = kRunTransactionsPageSize;
        // A run still being read has no transactions anyone else can see yet; looking
        // for them would only make PostgreSQL step over every row the reading has written.
        if (view.detail.run.kind == ledger::RunKind::transactions && !view.detail.run.reading) {
            // The filter is built from the run alone; the request's own filter parameters do not
            // narrow this listing.
            ledger::Filter filter;
            filter.run = view.detail.run.id;
            auto rows = ledger::query_transactions(
                m_ledger, filter,
                {(view.page - 1) * kRunTransactionsPageSize, kRunTransactionsPageSize});
            // The check is given the run without page bounds, so its verdict is the same whichever
            // page is being shown.
            auto balance = ledger::check_running_balance(m_ledger, view.detail.run.id);
            if (!rows || !balance) {
                database_error(req, res, !rows ? rows.error() : balance.error());
                return;
            }
            view.rows = std::move(*rows);
            view.balance = std::move(*balance);
        }
        // Rendered before page_headers because it can fail, and the error page then sets those
        // headers itself.
        auto capture = render_capture_section(m_ledger, view.detail);
        if (!capture) {
            database_error(req, res, capture.error());
            return;
        }
        view.capture_html = std::move(*capture);
        page_headers(res);
        if (!view.capture_html.empty()) {
            // The old policy has to be erased first: set_header would add a second one, and
            // browsers enforce every policy they receive, so the stricter one would still block
            // the frame.
            res.headers.erase("Content-Security-Policy");
            res.set_header("Content-Security-Policy", std::string(kRunPageWithFramePolicy));
        }
        res.set_content(render_run_page(context(req), view), std::string(kHtml));
    }

    void run_action(const httplib::Request& req, httplib::Response& res) {
        // Checked before the run is parsed or the ledger touched, so a form posted from another
        // site changes nothing even when the browser is logged in.
        if (!m_access.form_allowed(req, req.get_param_value("csrf"))) {
            html(req, res, 403, "Not done",
                 "This form did not come from this ledger's own page. Reload the page and try "
                 "again.");
            return;
        }
        const auto id = parse_count(req.matches[1].str());
        const std::string action = req.matches[2].str();
        if (!id) {
            html(req, res, 404, "No such run", "There is no run with this number.");
            return;
        }
        // Gives both actions one result type, so they share the error handling below. TARVISH_TRY
        // passes on a failure of reingest_run and its value is dropped. The route's pattern admits
        // only "reingest" and "remove", so what is not the first is the second.
        const auto act = [&]() -> Result<void> {
            if (action == "reingest") {
                TARVISH_TRY(ledger::reingest_run(m_ledger, *id));
                return {};
            }
            return ledger::remove_run(m_ledger, *id);
        };
        const Result<void> done = act();
        if (!done) {
            // The status depends on the exact text of the ledger's error; if that wording changes,
            // a missing run is answered with 500 instead of 404.
            const int status = done.error() == "no such run" ? 404 : 500;
            html(req, res, status, "Not done", done.error());
            return;
        }
        // A 303 makes the browser fetch the run's page with GET, so reloading it does not post the
        // action again. Reingesting run 12 leads to /runs/12?done=reingest.
        res.status = 303;
        res.set_header("Location", "/runs/" + std::to_string(*id) + "?done=" + action);
    }

    void login_page(const httplib::Request& req, httplib::Response& res) {
        // Without a required token there is nothing to log in to, so the visitor goes to the front
        // page.
        if (!m_access.token_required()) {
            res.status = 303;
            res.set_header("Location", "/");
            return;
        }
        page_headers(res);
        res.set_content(
            render_login_page(context(req, false), local_target(req.get_param_value("next")), ""),
            std::string(kHtml));
    }

    void login(const httplib::Request& req, httplib::Response& res) {
        // Filtered again although login_page has done so, because the value now comes back from
        // the browser and may have been altered.
        const std::string next = local_target(req.get_param_value("next"));
        if (!m_access.token_required()) {
            res.status = 303;
            res.set_header("Location", next);
            return;
        }
        if (!m_access.form_allowed(req, req.get_param_value("csrf"))) {
            html(req, res, 403, "Not logged in",
                 "This form did not come from this ledger's own page. Reload the page and try "
                 "again.");
            return;
        }
        // The result has two layers. An outer failure means no session could be started and gives
        // 503; an empty optional inside a success means the token was wrong and gives 401.
        const auto session = m_access.login(req.get_param_value("token"));
        if (!session) {
            html(
                req, res, 503, "Not logged in",
                "The server could not start a session (" + session.error() + "). Try again later.");
            return;
        }
        const auto& cookie = *session;
        if (!cookie) {
            // Only a wrong token counts against the address; a refused form or a session that
            // failed to start does not.
            m_access.penalise(req.remote_addr);
            page_headers(res);
            res.status = 401;
            res.set_content(render_login_page(context(req, false), next, "That is not the token."),
                            std::string(kHtml));
            return;
        }
        res.status = 303;
        res.set_header("Set-Cookie", *cookie);
        res.set_header("Location", next);
    }

    void logout(const httplib::Request& req, httplib::Response& res) {
        // The form token is needed here too, or any other site could log the visitor out.
        if (!m_access.form_allowed(req, req.get_param_value("csrf"))) {
            html(req, res, 403, "Not logged out",
                 "This form did not come from this ledger's own page.");
            return;
        }
        res.status = 303;
        // Access::logout returns the Set-Cookie value for the browser, so it takes the request
        // whose session is to end.
        res.set_header("Set-Cookie", m_access.logout(req));
        res.set_header("Location", "/login");
    }

    void export_file(const httplib::Request& req, httplib::Response& res,
                     ledger::ExportFormat format) {
        auto filter = filter_of(req);
        if (!filter) {
            answer_error(res, 400, filter.error());
            return;
        }
        // Opening can fail before any row is read and is answered as the request's fault with 400;
        // a failure of the first read below is the server's and gives 500.
        auto stream = ledger::ExportStream::open(m_ledger, format, *filter);
        if (!stream) {
            answer_error(res, 400, stream.error());
            return;
        }
        // The first piece holds the first batch, so that a ledger that cannot be read is
        // still a clean 500; later pieces are read as the client takes the earlier ones.
        auto first = stream->next();
        if (!first) {
            std::fprintf(stderr, "ledger error: %s\n", first.error().c_str());
            answer_error(res, 500, "the ledger cannot be read");
            return;
        }
        const std::string_view name = export_name(format);
        res.set_header("Content-Disposition",
                       "attachment; filename=\"ledger." + std::string(name) + "\"");
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        // Shared because the provider is kept in a std::function, which must be copyable, and
        // because it runs after this method returns. The arguments follow the order of Sending's
        // members, so reordering those means reordering these; sent is left at 0.
        auto sending = std::make_shared<Sending>(std::move(*stream), std::move(*first),
                                                 req.remote_addr, std::string(name));
        // The total length is not known in advance, hence chunks. The provider ignores the offset
        // it is given, since the stream remembers its place.
        res.set_chunked_content_provider(
            std::string(export_content_type(format)),
            [sending](size_t, httplib::DataSink& sink) { return send_piece(*sending, sink); });
    }

    void api_transactions(const httplib::Request& req, httplib::Response& res) {
        auto filter = filter_of(req);
        if (!filter) {
            answer_error(res, 400, filter.error());
            return;
        }
        // A missing offset or limit gets its default, while one that is present but malformed
        // becomes nullopt and is refused below. "limit=0" and "limit=1001" are refused as well.
        const auto offset = req.has_param("offset") ? parse_count(req.get_param_value("offset"))
                                                    : std::optional<int64_t>(0);
        const auto limit = req.has_param("limit") ? parse_count(req.get_param_value("limit"))
                                                  : std::optional<int64_t>(100);
        if (!offset || !limit || *limit < 1 || *limit > 1000) {
            answer_error(res, 400, "offset is a number from 0, limit from 1 to 1000");
            return;
        }
        auto text = ledger::export_json(m_ledger, *filter, {*offset, *limit});
        if (!text) {
            // The reason goes to the log only; the client gets a general message.
            std::fprintf(stderr, "ledger error: %s\n", text.error().c_str());
            answer_error(res, 500, "the ledger cannot be read");
            return;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content(std::move(*text), "application/json");
    }

    // Static because it needs neither the ledger nor the access rules. Unlike the pages, these
    // files may be cached, so after an upgrade a browser can use the old ones for up to 300
    // seconds.
    static void static_file(httplib::Response& res, std::string_view body, const char* type) {
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Cache-Control", "max-age=300");
        res.set_content(std::string(body), type);
    }

private:
    // Used by the page handlers when a query fails. The detail stays in the server's log, and the
    // visitor sees only a fixed text.
    void database_error(const httplib::Request& req, httplib::Response& res,
                        const std::string& error) {
        std::fprintf(stderr, "ledger error: %s\n", error.c_str());
        html(req, res, 500, "The ledger cannot be read", "See the server's log for the reason.");
    }

    // Not owned, like m_access; both are used by requests for as long as the server runs.
    ledger::Ledger& m_ledger;
    Access& m_access;
};

}  // namespace

void install_ledger_routes(RouteTable& table, ledger::Ledger& ledger, Access& access) {
    // The routes keep the site alive as long as the server that holds them.
    auto site = std::make_shared<Site>(ledger, access);
    using Req = const httplib::Request&;
    using Res = httplib::Response&;
    using Handler = Route::Handler;
    table.add({Method::get, "/", Reach::token_page,
               Handler([site](Req req, Res res) { site->ledger_page(req, res); })});
    table.add({Method::get, "/runs", Reach::token_page,
               Handler([site](Req req, Res res) { site->runs_page(req, res); })});
    // At most 18 digits, so the captured number cannot overflow int64_t. The group is what
    // run_page reads as matches[1].
    table.add({Method::get, R"(/runs/(\d{1,18}))", Reach::token_page,
               Handler([site](Req req, Res res) { site->run_page(req, res); })});
    // The second group is the action. run_action treats whatever is not "reingest" as a removal,
    // so a new word here needs its own branch there.
    table.add({Method::post, R"(/runs/(\d{1,18})/(reingest|remove))", Reach::token_page,
               Handler([site](Req req, Res res) { site->run_action(req, res); })});
    // Login does not use token_page, since a browser has to open it before it has a session.
    table.add({Method::get, "/login", Reach::loopback_page,
               Handler([site](Req req, Res res) { site->login_page(req, res); })});
    table.add({Method::post, "/login", Reach::loopback_page,
               Handler([site](Req req, Res res) { site->login(req, res); })});
    table.add({Method::post, "/logout", Reach::loopback_page,
               Handler([site](Req req, Res res) { site->logout(req, res); })});
    for (const auto format :
         {ledger::ExportFormat::csv, ledger::ExportFormat::journal, ledger::ExportFormat::ofx}) {
        // The dot is escaped because the path is a pattern, in which a bare dot matches any
        // character. The format is captured by value, as the loop variable is gone when the
        // handler runs.
        table.add(
            {Method::get, "/ledger\\." + std::string(export_name(format)), Reach::token,
             Handler([site, format](Req req, Res res) { site->export_file(req, res, format); })});
    }
    table.add({Method::get, "/api/transactions", Reach::token,
               Handler([site](Req req, Res res) { site->api_transactions(req, res); })});
    table.add({Method::get, "/static/ledger.css", Reach::loopback_page, Handler([](Req, Res res) {
                   Site::static_file(res, kLedgerCss, "text/css; charset=utf-8");
               })});
    table.add({Method::get, "/static/ledger.js", Reach::loopback_page, Handler([](Req, Res res) {
                   Site::static_file(res, kLedgerJs, "text/javascript; charset=utf-8");
               })});
}

void install_bundle_page(RouteTable& table, ledger::Ledger& ledger, Access& access,
                         const Options& options) {
    // A second Site beside the one in install_ledger_routes does no harm, as both only refer to
    // the same ledger and access objects.
    auto site = std::make_shared<Site>(ledger, access);
    // The options are copied into the handler, so they need not outlive this call, and later
    // changes to the caller's copy are not seen. The view is built anew for each request.
    table.add({Method::get, "/assets", Reach::token_page,
               Route::Handler([site, options](const httplib::Request& req, httplib::Response& res) {
                   page_headers(res);
                   res.set_content(
                       render_bundle_page(site->context(req), bundle_page_view(options)),
                       std::string(kHtml));
               })});
}

}  // namespace tarvish::server
