// A failed run's page, masked in a script world of its own, sent to the window's server
// for diagnosis.

#include "lib/failure_capture.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/embedded.h"
#include "lib/outcome.h"
#include "lib/upload.h"
#include "shell/shell.h"

namespace tarvish::app {
namespace {

// Takes a run's failure from the error already on the bar to a line saying what became of the
// page's copy. capture_failed_page claims a place for the document in g_captured, has the masking
// script evaluated in that document, and passes the resulting HTML to a worker, where send posts
// it. Claims are guarded by g_mutex and last until forget_captures drops the window's entry. The
// status lines shown here repeat the earlier error before their news.
constexpr std::string_view kReportPrefix = "scrape-diagnostics-";
// The world is ours alone; the page's scripts never run in it.
constexpr std::string_view kWorld = "tarvish-capture";
// A page that fails again and again is copied a few times, not on every reload.
constexpr size_t kCapturesPerWindow = 3;
constexpr std::string_view kSent = "A masked copy of this page went to your server for diagnosis.";

// The bar's outcome, then what became of the copy, as a sentence of its own.
std::string followed_by(const std::string& shown, std::string_view news) {
    // "Stopped: x" is joined with ". ", while "Stopped: x." needs only a blank.
    const bool ended = shown.ends_with('.') || shown.ends_with('!') || shown.ends_with('?') ||
                       shown.ends_with("\u2026");
    // The news comes last, so a very long error pushes it past the 400-character cut.
    return one_line(shown + (ended ? " " : ". ") + std::string(news), 400);
}

std::mutex& g_mutex = *new std::mutex;
// The documents claimed per window. A claim is made before the copy is attempted and stays when
// the copy fails, so a document is not tried twice.
std::map<uint64_t, std::set<uint64_t>>& g_captured = *new std::map<uint64_t, std::set<uint64_t>>;

// The lookup runs once, on the first call; a script that is not found then stays null for the
// whole process.
const std::string* masker() {
    static const std::optional<std::string> text = []() -> std::optional<std::string> {
        const auto* file = embedded::find(embedded::scripts(), "capture_mask.js");
        if (file == nullptr) {
            return std::nullopt;
        }
        auto contents = embedded::contents(*file);
        return contents ? std::optional(std::move(*contents)) : std::nullopt;
    }();
    return text ? &*text : nullptr;
}

uint64_t now_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// Worker thread: the masked page through the same upload as the page's own files.
void send(uint64_t window_id, const std::string& server_url, const std::string& provider,
          const std::string& shown, std::string html) {
    const std::string filename = provider + "-capture-" + std::to_string(now_ms()) + ".html";
    std::vector<uint8_t> bytes(html.begin(), html.end());
    html = {};
    Result<Upload> upload = upload_of_bytes(server_url, filename, std::move(bytes));
    // A refused upload and a failed post both end up in `sent`, so either reason reaches the
    // status bar.
    Result<std::string> sent = upload ? send_upload(*upload) : fail(upload.error());
    if (sent) {
        shell::show_status(window_id, {followed_by(shown, kSent), true, std::nullopt});
    } else {
        shell::show_status(
            window_id,
            {followed_by(shown, "The masked copy of this page was not sent: " + sent.error()), true,
             std::nullopt});
    }
}

}  // namespace

std::string provider_of_report(std::string_view filename) {
    if (!filename.starts_with(kReportPrefix) || !filename.ends_with(".json")) {
        return {};
    }
    // The prefix has no dot and so cannot overlap ".json": at least the five characters removed
    // next are left.
    std::string_view stem = filename.substr(kReportPrefix.size());
    stem.remove_suffix(5);
    // Splitting at the last dash keeps dashes inside the id: "my-bank-1700" gives "my-bank".
    const size_t dash = stem.rfind('-');
    if (dash == std::string_view::npos || dash == 0) {
        return {};
    }
    return std::string(stem.substr(0, dash));
}

void capture_failed_page(uint64_t window_id, uint64_t document, std::string server_url,
                         std::string provider, std::string shown) {
    const std::string* script = masker();
    if (script == nullptr || provider.empty()) {
        return;
    }
    {
        std::lock_guard lock(g_mutex);
        auto& documents = g_captured[window_id];
        // The limit is tested first, so a fourth document is not even inserted. Test and insertion
        // share one lock, so two threads reporting the same document cannot both go on.
        if (documents.size() >= kCapturesPerWindow || !documents.insert(document).second) {
            return;
        }
    }
    shell::evaluate_isolated(
        window_id, std::string(kWorld), *script, document,
        [window_id, server_url = std::move(server_url), provider = std::move(provider),
         shown = std::move(shown)](Result<std::string> html) mutable {
            // Without a masked result nothing is sent; there is no fallback to the raw page.
            if (!html) {
                shell::show_status(
                    window_id, {followed_by(shown, "The page could not be copied for diagnosis: " +
                                                       html.error()),
                                true, std::nullopt});
                return;
            }
            // Read before the lambda below moves the page out of `html`.
            const uint64_t bytes = html->size();
            const bool spawned = shell::spawn(
                shell::Lane::Uploads, bytes,
                [window_id, server_url = std::move(server_url), provider = std::move(provider),
                 shown = std::move(shown), page = std::move(*html)]() mutable {
                    // The lambda is mutable so that this moves the page; a const capture would be
                    // copied.
                    send(window_id, server_url, provider, shown, std::move(page));
                });
            if (!spawned) {
                std::fputs("[capture] too many uploads waiting; the masked page is not sent\n",
                           stderr);
            }
        });
}

void forget_captures(uint64_t window_id) {
    std::lock_guard lock(g_mutex);
    g_captured.erase(window_id);
}

}  // namespace tarvish::app
