#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tarvish {

// A URL parsed by the WHATWG URL standard's basic parser. Accessors return the
// serialized components in the form the standard's URL API uses.
class Url {
public:
    const std::string& href() const { return m_href; }
    std::string protocol() const;     // "https:"
    std::string_view scheme() const;  // "https"
    std::string_view username() const;
    std::string_view password() const;
    std::string_view host() const;         // serialized host, empty when there is none
    bool has_host() const;                 // true also for an empty host ("file:///")
    std::optional<uint16_t> port() const;  // absent for the scheme's default port
    std::string host_and_port() const;     // the API's `host`
    std::string_view pathname() const;
    std::string_view search() const;  // "" or "?query"
    std::string_view hash() const;    // "" or "#fragment"
    std::string origin() const;
    bool is_special() const;
    bool has_opaque_path() const;
    // href without the fragment and without user name and password.
    std::string without_credentials_and_fragment() const;

    friend Result<Url> parse_url(std::string_view input, const Url* base);

private:
    std::string m_href;
    // Offsets into m_href, filled by the parser. The user name starts three bytes
    // after the scheme's ':'; a password follows it when m_href[m_username_end] is ':'.
    uint32_t m_scheme_end = 0;    // position of the ':' after the scheme
    uint32_t m_username_end = 0;  // m_host_start when there are no credentials
    uint32_t m_host_start = 0;
    uint32_t m_host_end = 0;
    uint32_t m_path_start = 0;      // after a "/." that keeps a path from reading as a host
    uint32_t m_query_start = 0;     // position of '?' or npos
    uint32_t m_fragment_start = 0;  // position of '#' or npos
    std::optional<uint16_t> m_port;
    bool m_has_host = false;
    bool m_opaque_path = false;
};

// Parses `input` against an optional base. Errors are the texts
// "empty host", "invalid international domain name", "invalid port number",
// "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
// "relative URL without a base", "relative URL with a cannot-be-a-base base",
// "URLs more than 4 GB are not supported".
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// Replaces each "%" followed by two hexadecimal digits with the byte they name; every
// other byte, a "%" without two digits included, stays as it is.
std::string percent_decode(std::string_view input);

}  // namespace tarvish
