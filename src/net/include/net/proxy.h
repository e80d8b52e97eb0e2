#pragma once

#include <string>
#include <string_view>

#include "core/url.h"

namespace tarvish::net {

// The proxy URL to use for one request to `url`, read from the environment on every
// call, or "" for a direct connection. Scheme-specific variables win over ALL_PROXY;
// each name is read upper case first, then lower case; nothing applies when
// REQUEST_METHOD is set, because a CGI environment lets a client set HTTP_PROXY.
std::string proxy_for(const Url& url);

// Whether a NO_PROXY list (comma-separated domains, IP addresses, CIDR blocks or "*")
// exempts `host`, a WHATWG-serialized host.
bool no_proxy_matches(std::string_view list, std::string_view host);

}  // namespace tarvish::net
