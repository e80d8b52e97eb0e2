#pragma once

// Who may read the ledger and who may upload. The listen address decides: on a loopback
// address the ledger answers without credentials unless a token file is given; on any
// other address the token is required, whoever calls. The token comes as HTTP Basic
// (any user name, the token as password) or as a session cookie from the login form.

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tarvish::server {

// Reads a secret file: its first line without surrounding white space; at least 16 bytes.
Result<std::string> read_secret_file(const std::string& path, std::string_view what);

// "name:secret" from an upload credentials file.
struct BasicCredentials {
    std::string user;
    std::string password;
};
Result<BasicCredentials> read_credentials_file(const std::string& path);

// The user name and password of an "Authorization: Basic" header.
std::optional<BasicCredentials> basic_credentials(const httplib::Request& req);

// Equal without revealing where two secrets differ.
bool secrets_equal(std::string_view a, std::string_view b);

// True for 127.0.0.0/8, ::1 and an IPv4-mapped loopback address (numeric text).
bool is_loopback_address(std::string_view ip);

// The Host header names this machine: localhost, a loopback address, with any port.
bool is_loopback_host_header(std::string_view host);

// True when a browser says a page of another site sent the request: Sec-Fetch-Site is
// cross-site or same-site, or the Origin is not this server's own scheme, host and port
// (the opaque "null" included). A request without either header is no browser's.
bool sent_from_another_site(const httplib::Request& req, bool tls);

class Access {
public:
    // `token` empty: no credentials needed (only allowed on a loopback listen address).
    // `form_secret` keys the form tokens; random_hex makes it at start.
    Access(std::string token, bool secure_cookies, std::string form_secret);

    bool token_required() const { return !m_token.empty(); }

    // True when the request carries the token (Basic) or a live session cookie.
    bool allowed(const httplib::Request& req);

    // Checks a login attempt; on success returns a Set-Cookie value for a new session,
    // and nothing for a wrong token. Fails when no unguessable session can be made.
    Result<std::optional<std::string>> login(std::string_view token);
    // Ends the request's session; returns a Set-Cookie value that clears the cookie.
    std::string logout(const httplib::Request& req);

    // Holds a client that sent a wrong token or password back a little, longer with each
    // recent failure, so that guessing is slow even over many connections at once.
    void penalise(const std::string& client);

    // The anti-forgery token for forms shown to this request's session, or to the
    // holder of the credentials it carries.
    std::string form_token(const httplib::Request& req) const;
    // True when a posted form carries the right anti-forgery token and, where the browser
    // says where the request came from, it came from this site.
    bool form_allowed(const httplib::Request& req, std::string_view posted_token) const;

private:
    std::optional<std::string> session_of(const httplib::Request& req) const;

    std::string m_token;
    bool m_secure_cookies = false;
    std::string m_form_secret;  // random per server start
    mutable std::mutex m_mutex;
    std::map<std::string, std::chrono::steady_clock::time_point> m_sessions;
    // When each client that failed lately may be answered next.
    std::map<std::string, std::chrono::steady_clock::time_point> m_penalties;
};

// Warns on standard error when a secret file can be read by other users.
void warn_if_readable_by_others(const std::string& path, std::string_view what);

}  // namespace tarvish::server
