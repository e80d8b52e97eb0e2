// Which proxy, if any, a request goes through, from the environment's proxy variables.

#include "net/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "core/text.h"

namespace tarvish::net {
namespace {

// An empty variable counts as unset, so that `HTTPS_PROXY=` does not hide `https_proxy`.
std::string environment(const char* upper_name, const char* lower_name) {
    for (const char* name : {upper_name, lower_name}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            return value;
        }
    }
    return {};
}

struct Address {
    int family = 0;
    std::array<unsigned char, 16> bytes{};
    size_t size = 0;
};

std::optional<Address> parse_address(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    std::string copy(text);
    Address address;
    if (::inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) {
        address.family = AF_INET;
        address.size = 4;
        return address;
    }
    if (::inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) {
        address.family = AF_INET6;
        address.size = 16;
        return address;
    }
    return std::nullopt;
}

bool prefix_matches(const Address& network, const Address& host, size_t bits) {
    if (network.family != host.family || bits > network.size * 8) {
        return false;
    }
    size_t whole = bits / 8;
    if (!std::equal(network.bytes.begin(), network.bytes.begin() + static_cast<long>(whole),
                    host.bytes.begin())) {
        return false;
    }
    size_t rest = bits % 8;
    if (rest == 0) {
        return true;
    }
    auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (network.bytes[whole] & mask) == (host.bytes[whole] & mask);
}

bool entry_matches(std::string_view entry, std::string_view host,
                   const std::optional<Address>& host_address) {
    if (entry == "*") {
        return true;
    }
    if (host_address) {
        size_t slash = entry.find('/');
        std::string_view network_text = entry.substr(0, slash);
        auto network = parse_address(network_text);
        if (!network) {
            return false;
        }
        size_t bits = network->size * 8;
        if (slash != std::string_view::npos) {
            std::string_view bits_text = entry.substr(slash + 1);
            auto [end, error] =
                std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
            if (error != std::errc() || end != bits_text.data() + bits_text.size()) {
                return false;
            }
        }
        return prefix_matches(*network, *host_address, bits);
    }
    // Domains match themselves and their subdomains, on label boundaries only.
    if (entry.starts_with("*.")) {
        entry.remove_prefix(1);
    }
    if (entry.starts_with('.')) {
        entry.remove_prefix(1);
    }
    if (entry.empty()) {
        return false;
    }
    return host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                             host[host.size() - entry.size() - 1] == '.');
}

}  // namespace

bool no_proxy_matches(std::string_view list, std::string_view host) {
    std::string host_lower = ascii_lower(host);
    auto host_address = parse_address(host_lower);
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string entry = ascii_lower(trim(list.substr(0, comma)));
        if (!entry.empty() && entry_matches(entry, host_lower, host_address)) {
            return true;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        list.remove_prefix(comma + 1);
    }
    return false;
}

std::string proxy_for(const Url& url) {
    if (std::getenv("REQUEST_METHOD") != nullptr) {
        return {};
    }
    if (no_proxy_matches(environment("NO_PROXY", "no_proxy"), url.host())) {
        return {};
    }
    std::string proxy = url.scheme() == "https" ? environment("HTTPS_PROXY", "https_proxy")
                                                : environment("HTTP_PROXY", "http_proxy");
    if (proxy.empty()) {
        proxy = environment("ALL_PROXY", "all_proxy");
    }
    // A bare "host:port" names an HTTP proxy.
    if (!proxy.empty() && proxy.find("://") == std::string::npos) {
        proxy.insert(0, "http://");
    }
    return proxy;
}

}  // namespace tarvish::net
