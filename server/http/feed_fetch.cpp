// Fetching the publisher's bundle with cpp-httplib's client, which the server already
// links with OpenSSL; redirects are followed here, so that each hop is checked.

#include "feed_fetch.h"

#include <httplib.h>

#include <atomic>

#include "access.h"

namespace tarvish::server {
namespace {

// Turns a feed address into the bundle's URL and fetches it with one GET per hop. Both public
// functions rely on split_url() for the rules an address must meet, and fetch_feed() applies it
// again to each redirect target before a client is made for it. The validators passed in make the
// request conditional; the answer carries either a new body with the server's validators, or no
// body with the caller's own.
struct SplitUrl {
    std::string scheme;
    std::string authority;  // host[:port]
    std::string path;       // from the first "/", "/" when absent
};

Result<SplitUrl> split_url(const std::string& url) {
    const size_t colon = url.find("://");
    if (colon == std::string::npos) {
        return fail("the feed address " + url + " is not an http or https URL");
    }
    SplitUrl split;
    split.scheme = url.substr(0, colon);
    if (split.scheme != "http" && split.scheme != "https") {
        return fail("the feed address " + url + " is not an http or https URL");
    }
    const size_t start = colon + 3;
    const size_t slash = url.find_first_of("/?#", start);
    split.authority =
        url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    split.path = slash == std::string::npos ? "/" : url.substr(slash);
    if (split.authority.empty() || split.authority.find('@') != std::string::npos) {
        return fail("the feed address " + url + " has no host, or carries a user name");
    }
    if (split.path.find_first_of("#") != std::string::npos || split.path.front() != '/') {
        return fail("the feed address " + url + " has a fragment or no path");
    }
    // Only 0x21 to 0x7E pass, so a host name in another script must be given in its ASCII form.
    for (const char c : url) {
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            return fail("the feed address holds a blank or a byte outside ASCII");
        }
    }
    // The plain scheme only to this machine: anyone on the way could otherwise swap the
    // bundle for an older signed one.
    if (split.scheme == "http" && !is_loopback_host_header(split.authority)) {
        return fail("the feed address " + url +
                    " must be https (plain http only to a loopback host)");
    }
    return split;
}

// The client's failure in words for the server's log and page.
std::string failure_words(httplib::Error error) {
    switch (error) {
        case httplib::Error::Connection:
            return "cannot connect";
        case httplib::Error::ConnectionTimeout:
            return "no connection within the time allowed";
        case httplib::Error::Read:
            return "the answer stopped or stalled";
        case httplib::Error::Write:
            return "the request could not be sent";
        case httplib::Error::SSLConnection:
            return "the TLS handshake failed";
        case httplib::Error::SSLLoadingCerts:
            return "the system's certificate store could not be read";
        case httplib::Error::SSLServerVerification:
            return "the certificate is not trusted by this system or does not name the host";
        default:
            return httplib::to_string(error);
    }
}

}  // namespace

Result<std::string> feed_bundle_url(const std::string& base) {
    std::string url = base;
    while (url.ends_with("/")) {
        url.pop_back();
    }
    url += "/bundle.tar";
    const auto split = split_url(url);
    if (!split) {
        return fail(split.error());
    }
    // With a query the suffix would land in it, as in "/f?k=1/bundle.tar". Redirect targets do not
    // pass through here and may carry one.
    if (split->path.find('?') != std::string::npos) {
        return fail("the feed address " + base + " has a query");
    }
    return url;
}

Result<FeedAnswer> fetch_feed(const std::string& first_url, const FeedValidators& validators,
                              const FeedLimits& limits) {
    std::string url = first_url;
    // Read once before the first hop, so that all redirects share one total_timeout.
    const auto started = std::chrono::steady_clock::now();
    for (int hop = 0;; ++hop) {
        auto split = split_url(url);
        if (!split) {
            return fail(split.error());
        }
        httplib::Client client(split->scheme + "://" + split->authority);
        client.enable_server_certificate_verification(true);
        client.set_connection_timeout(limits.connect_timeout);
        client.set_read_timeout(limits.stall_timeout);
        client.set_write_timeout(limits.stall_timeout);
        client.set_follow_location(false);
        client.set_keep_alive(false);
        // The size limit then counts the bytes as sent, not what a compressed answer would grow
        // to.
        client.set_decompress(false);

        httplib::Headers headers;
        if (!validators.etag.empty()) {
            headers.emplace("If-None-Match", validators.etag);
        }
        if (!validators.last_modified.empty()) {
            headers.emplace("If-Modified-Since", validators.last_modified);
        }
        std::string body;
        bool too_large = false;
        bool too_slow = false;
        // Every status is let through to the body receiver, so redirect and error bodies fall
        // under the same limits; the status is judged afterwards. The body is declared inside the
        // loop, so nothing from one hop reaches the next.
        auto result = client.Get(
            split->path, headers, [](const httplib::Response&) { return true; },
            [&](const char* data, size_t length) {
                // Tested before appending, so the body never grows past the limit; exactly
                // max_bytes still passes.
                if (body.size() + length > limits.max_bytes) {
                    too_large = true;
                    return false;
                }
                if (std::chrono::steady_clock::now() - started > limits.total_timeout) {
                    too_slow = true;
                    return false;
                }
                body.append(data, length);
                return true;
            });
        // Both flags come before the result: a receiver that returns false makes the library
        // report a cancelled request, which would hide the real cause.
        if (too_large) {
            return fail(url + " is larger than " + std::to_string(limits.max_bytes) + " bytes");
        }
        if (too_slow) {
            return fail(url + " took longer than " + std::to_string(limits.total_timeout.count()) +
                        " s");
        }
        if (!result) {
            return fail("cannot fetch " + url + ": " + failure_words(result.error()));
        }
        const int status = result->status;
        if (status == 304) {
            return FeedAnswer{std::nullopt, validators};
        }
        if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
            const std::string location = result->get_header_value("Location");
            // Hops count from 0: with max_redirects at 5, the redirects of hops 0 to 4 are
            // followed and one at hop 5 fails, since 5 + 1 > 5.
            if (hop + 1 > limits.max_redirects) {
                return fail(url + " redirects more than " + std::to_string(limits.max_redirects) +
                            " times");
            }
            // Stricter than split_url(): a relative Location or a plain http loopback address is
            // refused here. The text quoted from the server is cut to 200 bytes to keep the error
            // short.
            if (!location.starts_with("https://")) {
                return fail(url + " redirects to " + location.substr(0, 200) +
                            ", which is not an https URL");
            }
            url = location;
            continue;
        }
        if (status != 200) {
            return fail(url + " answered " + std::to_string(status));
        }
        FeedAnswer answer;
        answer.body = std::move(body);
        // A header the server left out gives an empty string, and the next fetch then sends no
        // condition for it.
        answer.validators.etag = result->get_header_value("ETag");
        answer.validators.last_modified = result->get_header_value("Last-Modified");
        return answer;
    }
}

}  // namespace tarvish::server
