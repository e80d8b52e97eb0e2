// The feed's thread and what it last did.

#include "bundle_feed.h"

#include <cstdio>

#include "bundle_install.h"

namespace tarvish::server {
namespace {

// Keeps the installed bundle up to date from a background thread that fetches, compares, installs
// if needed and then sleeps until the next round or the stop signal. The outcome of each round
// goes into one process-wide status guarded by this mutex, and readers get a copy. The thread's
// stop flag has a separate mutex in the BundleFeed object.
std::mutex status_mutex;
FeedStatus status;

void record(bool ok, const std::string& outcome) {
    const std::scoped_lock lock(status_mutex);
    const auto now = std::chrono::system_clock::now();
    status.last_fetch = now;
    status.last_ok = ok;
    status.last_outcome = outcome;
    // A failure leaves last_success alone, so the status still shows when the feed last worked.
    if (ok) {
        status.last_success = now;
    }
}

// The bundle fetched is the one installed when its signed index is byte for byte the
// installed one: a restart or a server without validators is then no failure.
bool already_installed(const std::string& assets_dir, const std::string& archive) {
    const auto members = read_ustar(archive);
    if (!members) {
        return false;
    }
    const auto installed =
        read_small_file(bundle_root(assets_dir) + "/current/index.json", kMaxBundleMemberBytes);
    for (const auto& member : *members) {
        if (member.name == "index.json") {
            return installed && *installed == member.data;
        }
    }
    return false;
}

}  // namespace

FeedStatus feed_status() {
    const std::scoped_lock lock(status_mutex);
    return status;
}

BundleFeed::BundleFeed(const Options& options) {
    // No thread starts without both a feed address and a publisher key to check bundles against.
    if (options.assets_from.empty() || !options.publisher_key) {
        return;
    }
    const auto url = feed_bundle_url(options.assets_from);
    {
        // The lock ends with this block because record() below takes the same mutex, which can't
        // be locked twice by one thread.
        const std::scoped_lock lock(status_mutex);
        status.url = url ? *url : options.assets_from;
        status.every_hours = options.assets_every_hours;
    }
    if (!url) {
        std::fprintf(stderr, "feed error: %s\n", url.error().c_str());
        record(false, url.error());
        return;
    }
    // Hours become milliseconds: 2 gives 7,200,000.
    const auto every =
        std::chrono::milliseconds(static_cast<long long>(options.assets_every_hours * 3600 * 1000));
    // The thread gets its own copies of these values, so it doesn't depend on the options living
    // on.
    m_thread = std::thread(&BundleFeed::loop, this, *url, options.assets_dir,
                           *options.publisher_key, every);
}

BundleFeed::~BundleFeed() {
    {
        // Setting the flag under the mutex keeps the wake-up from falling between the thread's
        // test of it and its wait.
        const std::scoped_lock lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) {
        // A fetch or install under way is finished first, as the loop looks at the flag only while
        // waiting.
        m_thread.join();
    }
}

void BundleFeed::loop(std::string url, std::string assets_dir, PublisherKey key,
                      std::chrono::milliseconds every) {
    FeedValidators validators;
    for (;;) {
        auto answer = fetch_feed(url, validators);
        if (!answer) {
            std::fprintf(stderr, "feed error: %s; keeping the installed bundle\n",
                         answer.error().c_str());
            record(false, answer.error());
        } else if (!answer->body) {
            record(true, "not modified since the last fetch");
        } else if (already_installed(assets_dir, *answer->body)) {
            validators = answer->validators;
            record(true, "up to date");
        } else {
            auto installed = install_bundle(assets_dir, *answer->body, key);
            if (installed) {
                // Validators are taken over only with a bundle that is in place. After a refusal
                // the old ones are sent again, so the refused bundle isn't mistaken for an
                // unmodified one.
                validators = answer->validators;
                const std::string words = "installed version " + std::to_string(installed->version);
                std::fprintf(stderr, "feed: %s from %s\n", words.c_str(), url.c_str());
                record(true, words);
            } else {
                std::fprintf(stderr,
                             "feed error: bundle refused: %s; keeping the installed bundle\n",
                             installed.error().c_str());
                record(false, "bundle refused: " + installed.error());
            }
        }
        std::unique_lock lock(m_mutex);
        // Returns true on a stop and false when the interval has run out, which starts the next
        // round.
        if (m_wake.wait_for(lock, every, [this] { return m_stop; })) {
            return;
        }
    }
}

}  // namespace tarvish::server
