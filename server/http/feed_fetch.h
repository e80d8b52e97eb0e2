#pragma once

// One fetch of the publisher's bundle over HTTP(S): https verified against the system's
// certificate store, plain http only to a loopback host, bounded in size and time,
// redirects followed only to https, conditional on what the last fetch saw.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "core/result.h"

namespace tarvish::server {

struct FeedLimits {
    size_t max_bytes = 16 * 1024 * 1024;
    std::chrono::seconds connect_timeout{10};
    // Longest wait for the next bytes once connected.
    std::chrono::seconds stall_timeout{30};
    // Longest a whole fetch may take, however steadily the bytes come.
    std::chrono::seconds total_timeout{300};
    int max_redirects = 5;
};

// What a conditional GET sends back: the last answer's validators.
struct FeedValidators {
    std::string etag;
    std::string last_modified;
};

struct FeedAnswer {
    // nullopt when the server answered 304 Not Modified.
    std::optional<std::string> body;
    FeedValidators validators;
};

// Checks a --assets-from URL; the answer is the bundle's address, "{URL}/bundle.tar".
Result<std::string> feed_bundle_url(const std::string& base);

// GETs `url`; fails with a one-line cause.
Result<FeedAnswer> fetch_feed(const std::string& url, const FeedValidators& validators,
                              const FeedLimits& limits = {});

}  // namespace tarvish::server
