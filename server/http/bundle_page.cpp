// The bundle page's content.

#include "bundle_page.h"

#include <cstdio>
#include <ctime>

namespace tarvish::server {
namespace {

// Builds the bundle page in two steps: one gathers the options, the installed index, today's date
// and the feed's status into a view, the other turns that view into HTML. Apart from the clock
// used to judge a stale feed, rendering depends only on its arguments, so a state can be shown by
// filling in a view. Failures to read the bundle travel inside the view and become a sentence on
// the page.
std::string utc_time(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

// Escapes its whole argument, so callers pass plain text; markup given here would show up as text.
std::string paragraph(std::string_view text) {
    return "<p>" + escape_html(text) + "</p>\n";
}

}  // namespace

BundlePageView bundle_page_view(const Options& options) {
    BundlePageView view;
    view.publisher_key_given = options.publisher_key.has_value();
    if (options.publisher_key) {
        view.publisher_key = options.publisher_key->hex;
    }
    // Kept as a Result, so that an unreadable bundle still yields a page with the cause on it.
    view.installed = installed_bundle(options.assets_dir);
    view.today = utc_today();
    view.feed = feed_status();
    return view;
}

std::string render_bundle_page(const PageContext& context, const BundlePageView& view) {
    std::string html = "<h1>Provider scripts</h1>\n";
    if (!view.publisher_key_given) {
        html += paragraph(
            "This server takes no publisher's bundle: it was started without --publisher-key, "
            "so it signs the files in its assets folder with its own key.");
    } else {
        html += paragraph("Publisher key: " + view.publisher_key);
    }
    // Three states are told apart in order: reading failed, reading worked but nothing is
    // installed, and an index is there. The double dereference below is valid only after the first
    // two are ruled out.
    if (!view.installed) {
        html += paragraph("The installed bundle cannot be read: " + view.installed.error());
    } else if (!*view.installed) {
        html += paragraph(
            "No publisher's bundle is installed; the application uses its built-in "
            "scripts, or what this server signs with --key.");
    } else {
        const BundleIndex& index = **view.installed;
        const bool expired = bundle_expired(index, view.today);
        html +=
            "<table>\n<thead><tr><th scope=\"col\">Provider</th><th scope=\"col\">Version</th>"
            "<th scope=\"col\">Expires</th><th scope=\"col\">Signing key</th></tr></thead>\n"
            "<tbody>\n";
        // Version, expiry and key belong to the bundle as a whole, so they repeat on each
        // provider's row.
        for (const auto& [id, hashes] : index.providers) {
            html += "<tr><td>" + escape_html(id) + "</td><td>" + std::to_string(index.version) +
                    "</td><td>" +
                    escape_html(index.expires ? *index.expires + (expired ? " (expired)" : "")
                                              : "never") +
                    "</td><td><code>" + escape_html(index.public_key) + "</code></td></tr>\n";
        }
        html += "</tbody>\n</table>\n";
        if (expired) {
            // Reading the date here relies on bundle_expired being true only for an index that has
            // one.
            html += paragraph("The installed bundle expired on " + *index.expires +
                              ": this server answers 404 for its files, and the application "
                              "runs its built-in scripts until a newer bundle is installed.");
        }
    }
    const FeedStatus& feed = view.feed;
    if (feed.url.empty()) {
        html += paragraph("No feed: bundles are installed with install-bundle only.");
        return render_page(context, "Provider scripts", html);
    }
    char hours[32];
    // %g drops trailing zeros: 6 prints as "6" and 0.5 as "0.5", where std::to_string would give
    // "6.000000".
    std::snprintf(hours, sizeof hours, "%g", feed.every_hours);
    html += paragraph("Feed: " + feed.url + ", fetched every " + hours + " hours.");
    if (!feed.last_fetch) {
        html += paragraph("The feed has not been fetched yet.");
    } else {
        html += paragraph("Last fetch: " + utc_time(*feed.last_fetch) + ", " +
                          (feed.last_ok ? "succeeded: " : "failed: ") + feed.last_outcome + ".");
    }
    // Two missed intervals make a feed stale: one failure may be a passing outage.
    const auto now = std::chrono::system_clock::now();
    // The interval is a fraction-capable count of hours. With a fetch every 6 hours the allowance
    // is 12, so a success 13 hours ago is stale and one 11 hours ago is not.
    const auto allowance = std::chrono::duration<double, std::ratio<3600>>(2 * feed.every_hours);
    // A feed not yet fetched is never called stale. One that was fetched without any success is
    // reported at once, without waiting for the allowance.
    if (feed.last_fetch && (!feed.last_success || now - *feed.last_success > allowance)) {
        html += paragraph(
            feed.last_success
                ? "The feed is stale: it last succeeded on " + utc_time(*feed.last_success) +
                      ", and updates may have stopped."
                : "The feed has never succeeded since this server started: updates may have "
                  "stopped.");
    }
    return render_page(context, "Provider scripts", html);
}

}  // namespace tarvish::server
