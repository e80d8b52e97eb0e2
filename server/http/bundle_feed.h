#pragma once

// The opt-in feed: the publisher's bundle fetched at start and then at an interval,
// installed with the same checks and the same atomic switch as install-bundle. A failed
// fetch keeps the installed bundle and is logged with its cause.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "feed_fetch.h"
#include "options.h"

namespace tarvish::server {

struct FeedStatus {
    std::string url;  // Empty when no feed is configured.
    std::optional<std::chrono::system_clock::time_point> last_fetch;
    bool last_ok = false;
    std::string last_outcome;  // In words: "installed version 3", or the failure's cause.
    std::optional<std::chrono::system_clock::time_point> last_success;
    double every_hours = 0;
};

// What the feed last did, for the server's page.
FeedStatus feed_status();

class BundleFeed {
public:
    // Starts fetching when `options` names a feed; otherwise does nothing.
    explicit BundleFeed(const Options& options);
    ~BundleFeed();
    BundleFeed(const BundleFeed&) = delete;
    BundleFeed& operator=(const BundleFeed&) = delete;

private:
    void loop(std::string url, std::string assets_dir, PublisherKey key,
              std::chrono::milliseconds every);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace tarvish::server
