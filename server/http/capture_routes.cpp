// A failed run's masked page: preview, scan and download for a bug report.

#include "capture_routes.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/try.h"
#include "ledger/captures.h"
#include "ledger_pages.h"

namespace tarvish::server {
namespace {

// The preview runs nothing and fetches nothing; only the page's own inline styles apply.
constexpr std::string_view kPreviewPolicy =
    "sandbox; default-src 'none'; style-src 'unsafe-inline'";
// The application cuts a capture at 2 MiB; anything far larger is no capture of it.
constexpr uint64_t kLargestCapture = 8ull << 20;

// Shows the masked page of a failed run in three places: a section on the run's page, a framed
// preview and a download. Each one finds the capture through the ledger and loads its text here,
// bounded by the recorded size. The scan decides whether the section offers the download link, and
// the download handler scans again before it sends anything. Both routes share one site object,
// which refers to the ledger without owning it.
Result<std::string> read_capture(const ledger::Capture& capture) {
    if (capture.bytes > kLargestCapture) {
        return fail("the capture is larger than any the application sends");
    }
    std::ifstream in(capture.path, std::ios::binary);
    if (!in) {
        return fail("the capture's file cannot be read");
    }
    // Sized from the ledger's record, which the check above has bounded. A shorter file is trimmed
    // to what was read, and a longer one is cut at the recorded size.
    std::string text(capture.bytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

// The report's page path, as the capture masks paths: runs of four digits or more as
// zeros, so that the two compare where the page is the same.
std::string report_path(const std::string& report_json) {
    // With exceptions turned off, malformed JSON gives a discarded value, which is not an object
    // and so ends in an empty path.
    const auto report = nlohmann::json::parse(report_json, nullptr, false);
    if (!report.is_object() || !report.contains("url") || !report["url"].is_string()) {
        return {};
    }
    std::string url = report["url"].get<std::string>();
    const size_t scheme = url.find("://");
    size_t start = scheme == std::string::npos ? 0 : url.find('/', scheme + 3);
    if (start == std::string::npos) {
        return "/";
    }
    // Without a query or fragment the search returns npos, and substr limits the huge count to the
    // end of the text.
    std::string path = url.substr(start, url.find_first_of("?#", start) - start);
    std::string masked;
    for (size_t i = 0; i < path.size();) {
        size_t end = i;
        // Finds the end of a digit run starting at i; end stays at i when the character is no
        // digit, and that character is then copied alone.
        while (end < path.size() && path[end] >= '0' && path[end] <= '9') {
            ++end;
        }
        if (end == i) {
            masked.push_back(path[i++]);
            continue;
        }
        // Runs keep their length: "/orders/12345/item/123" becomes "/orders/00000/item/123", since
        // three digits stay as they are.
        masked += end - i >= 4 ? std::string(end - i, '0') : path.substr(i, end - i);
        i = end;
    }
    return masked;
}

// Answers the two capture routes. It keeps only a reference, so the ledger must outlive the
// handlers that hold this object.
class CaptureSite {
public:
    explicit CaptureSite(ledger::Ledger& ledger) : m_ledger(ledger) {}

    void preview(const httplib::Request& req, httplib::Response& res) {
        auto capture = find(req, res);
        if (!capture) {
            return;
        }
        // The policy is sent with the page itself, so it also holds when the address is opened
        // directly and not in the run page's sandboxed frame.
        res.set_header("Content-Security-Policy", std::string(kPreviewPolicy));
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Referrer-Policy", "no-referrer");
        res.set_header("Cache-Control", "no-store");
        res.set_content(std::move(capture->second), "text/html; charset=utf-8");
    }

    void download(const httplib::Request& req, httplib::Response& res) {
        auto capture = find(req, res);
        if (!capture) {
            return;
        }
        // Scanned on each request, because the address can be called without the link that the
        // run's page withholds, and the ledger may have gained entries since that page was drawn.
        auto findings = ledger::scan_capture(m_ledger, capture->second);
        if (!findings) {
            std::fprintf(stderr, "ledger error: %s\n", findings.error().c_str());
            answer(res, 500, "The capture could not be scanned; see the server's log.");
            return;
        }
        // Any finding at all blocks the download. The answer names no finding, but points to the
        // run's page.
        if (!findings->empty()) {
            answer(res, 409,
                   "The scan found what names you in this capture, so it is not offered for a "
                   "bug report. The run's page lists what it found.");
            return;
        }
        std::string name;
        // The name goes inside a quoted header value, so everything but plain ASCII letters,
        // digits, '-', '_' and '.' becomes '_'. A quote or line break could otherwise end the
        // value early. The bytes of a non-ASCII letter are replaced one by one.
        for (const char c : capture->first.original_name) {
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                               (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
            name.push_back(plain ? c : '_');
        }
        res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
        res.set_header("Content-Security-Policy", std::string(kPreviewPolicy));
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Cache-Control", "no-store");
        // A generic type together with the attachment header makes the browser save the page and
        // not show it.
        res.set_content(std::move(capture->second), "application/octet-stream");
    }

private:
    // Leads from the run number in the address to the capture and its text. When it returns
    // nullopt the response has already been filled in, so callers must simply return.
    std::optional<std::pair<ledger::Capture, std::string>> find(const httplib::Request& req,
                                                                httplib::Response& res) {
        int64_t id = 0;
        const std::string number = req.matches[1];
        // The route admits 1 to 18 digits, which fit in an int64_t, so the conversion's result
        // needs no check.
        std::from_chars(number.data(), number.data() + number.size(), id);
        auto detail = ledger::get_run(m_ledger, id);
        if (!detail) {
            answer(res, 404, "No such run.");
            return std::nullopt;
        }
        auto capture = ledger::capture_of_run(m_ledger, *detail);
        // A failed lookup and a run without a capture get the same 404.
        if (!capture || !*capture) {
            answer(res, 404, "This run has no masked page.");
            return std::nullopt;
        }
        auto text = read_capture(**capture);
        if (!text) {
            answer(res, 500, text.error());
            return std::nullopt;
        }
        return std::pair{std::move(**capture), std::move(*text)};
    }

    // Plain text with nosniff, so that a message is not interpreted as HTML, and no-store, so that
    // an error is not kept for a later request.
    static void answer(httplib::Response& res, int status, std::string_view message) {
        res.status = status;
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Cache-Control", "no-store");
        res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
    }

    ledger::Ledger& m_ledger;
};

}  // namespace

Result<std::string> render_capture_section(ledger::Ledger& ledger,
                                           const ledger::RunDetail& detail) {
    const auto capture = TARVISH_TRY(ledger::capture_of_run(ledger, detail));
    if (!capture) {
        return std::string();
    }
    const std::string base = "/runs/" + std::to_string(detail.run.id) + "/capture";
    std::string html =
        "<h2>Masked page</h2>\n<p>The page this run failed on, masked by the "
        "application before it left the computer: <code>" +
        escape_html(capture->original_name) + "</code>, " + std::to_string(capture->bytes) +
        " bytes. Text is replaced by placeholders of the same shape; scripts, "
        "form values, images and styles are left out.</p>\n";
    // An unreadable file still leaves the heading and description on the page, with the cause
    // below them. A failed lookup or scan, by contrast, is returned to the caller as an error.
    auto text = read_capture(*capture);
    if (!text) {
        return html + "<p>" + escape_html(text.error()) + "</p>\n";
    }
    const std::string taken_at = ledger::capture_path(*text);
    const std::string reported = detail.report_json.empty() ? "" : report_path(detail.report_json);
    // Compared only when both paths are known. The report's path has been masked by then, so order
    // numbers that differ only in their digits do not count as a difference.
    if (!taken_at.empty() && !reported.empty() && taken_at != reported) {
        html += "<p>The copy was taken at <code>" + escape_html(taken_at) +
                "</code>; the report's page was <code>" + escape_html(reported) + "</code>.</p>\n";
    }
    // The frame loads the preview route, so the run's page needs a policy that allows frames from
    // its own origin. The bare sandbox attribute grants the framed page no permissions.
    html += "<iframe sandbox src=\"" + base +
            "\" title=\"Masked page\" width=\"960\" "
            "height=\"600\"></iframe>\n";
    // The same scan as for the download, run on the text already loaded; the link appears only
    // when it finds nothing.
    const auto findings = TARVISH_TRY(ledger::scan_capture(ledger, *text));
    if (findings.empty()) {
        html +=
            "<p>The scan found none of your ledger's descriptions, counterparties and "
            "amounts in it, and no e-mail address, IBAN or card number.</p>\n<p><a href=\"" +
            base + "/download\">Download for a bug report</a></p>\n";
        return html;
    }
    html +=
        "<p>The scan found what names you, so this copy is not offered for a bug "
        "report:</p>\n<ul>\n";
    for (const auto& finding : findings) {
        // Both parts are escaped, since a finding's text can come from the captured page.
        html += "<li>" + escape_html(finding.kind) + ": <code>" + escape_html(finding.text) +
                "</code></li>\n";
    }
    return html + "</ul>\n";
}

void install_capture_routes(RouteTable& table, ledger::Ledger& ledger) {
    // Each handler copies this pointer, so the site lives as long as either route does.
    auto site = std::make_shared<CaptureSite>(ledger);
    using Req = const httplib::Request&;
    using Res = httplib::Response&;
    table.add({Method::get, R"(/runs/(\d{1,18})/capture)", Reach::token_page,
               Route::Handler([site](Req req, Res res) { site->preview(req, res); })});
    table.add({Method::get, R"(/runs/(\d{1,18})/capture/download)", Reach::token_page,
               Route::Handler([site](Req req, Res res) { site->download(req, res); })});
}

}  // namespace tarvish::server
