// The access rules of the ledger and of uploads: tokens, sessions, credentials and origins.

#include "access.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/hex.h"
#include "core/random.h"
#include "core/text.h"
#include "core/try.h"

namespace tarvish::server {
namespace {

// Decides who may use the server, from a request's headers alone: a shared token sent as an HTTP
// Basic password, or a session cookie that login() hands out in exchange for that token. Sessions
// and penalties live in memory under one mutex, so a restart forgets them. Form tokens are not
// stored but recomputed from the request and a secret, which ties a form to the session or
// credentials it was shown to. The free functions read secrets from files, compare them, and
// classify addresses, hosts and origins.
constexpr std::string_view kSessionCookie = "tarvish_session";
// The Max-Age in login() repeats this as 43200 seconds (12 * 3600); change both together.
constexpr auto kSessionLifetime = std::chrono::hours(12);
// Each wrong secret holds its client back this much more, up to the cap.
constexpr auto kPenaltyStep = std::chrono::milliseconds(250);
constexpr auto kPenaltyCap = std::chrono::seconds(5);

constexpr std::string_view kWhitespace = " \t\r\n";

// An empty file is no error here and gives an empty string, which the length checks of both
// callers then refuse. Trimming also drops the "\r" of a file with Windows line ends.
Result<std::string> first_line(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail("cannot read " + path);
    }
    std::string line;
    std::getline(in, line);
    return std::string(trim(line, kWhitespace));
}

std::optional<std::string> decode_base64(std::string_view text) {
    // The later loop that counts padding indexes back from the end, so it relies on the text being
    // non-empty here.
    if (text.empty() || text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out(text.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0) {
        return std::nullopt;
    }
    // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off by hand: "TQ=="
    // gives length 3 and padding 2, leaving the single byte "M".
    size_t padding = 0;
    while (padding < 2 && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    out.resize(static_cast<size_t>(length) - padding);
    return out;
}

}  // namespace

Result<std::string> read_secret_file(const std::string& path, std::string_view what) {
    auto line = TARVISH_TRY(first_line(path));
    if (line.size() < 16) {
        return fail(std::string(what) + " in " + path + " must be at least 16 characters");
    }
    return line;
}

Result<BasicCredentials> read_credentials_file(const std::string& path) {
    const auto line = TARVISH_TRY(first_line(path));
    const size_t colon = line.find(':');
    // The colon was found inside the line, so the subtraction cannot wrap. "ci:" and 16 characters
    // make 19 - 2 - 1 = 16, which just passes.
    if (colon == std::string::npos || colon == 0 || line.size() - colon - 1 < 16) {
        return fail("upload credentials in " + path +
                    " must be NAME:SECRET with a secret of at least 16 characters");
    }
    return BasicCredentials{line.substr(0, colon), line.substr(colon + 1)};
}

std::optional<BasicCredentials> basic_credentials(const httplib::Request& req) {
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view kScheme = "Basic ";
    // The scheme name matches in any case, and a header with nothing after "Basic " is refused.
    if (header.size() <= kScheme.size() ||
        strncasecmp(header.c_str(), kScheme.data(), kScheme.size()) != 0) {
        return std::nullopt;
    }
    const auto decoded =
        decode_base64(trim(std::string_view(header).substr(kScheme.size()), kWhitespace));
    if (!decoded) {
        return std::nullopt;
    }
    // The first colon separates, so a password may contain colons but a user name cannot.
    const size_t colon = decoded->find(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

bool secrets_equal(std::string_view a, std::string_view b) {
    // Hashing first makes the comparison independent of the lengths too.
    unsigned char ha[EVP_MAX_MD_SIZE];
    unsigned char hb[EVP_MAX_MD_SIZE];
    unsigned int la = 0;
    unsigned int lb = 0;
    EVP_Digest(a.data(), a.size(), ha, &la, EVP_sha256(), nullptr);
    EVP_Digest(b.data(), b.size(), hb, &lb, EVP_sha256(), nullptr);
    // CRYPTO_memcmp takes the same time wherever the digests differ, so timing does not tell how
    // much of a guess was right.
    return la == lb && CRYPTO_memcmp(ha, hb, la) == 0;
}

bool is_loopback_address(std::string_view ip) {
    std::string text(ip);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) {
            return true;
        }
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

// Strips the port before testing the name: "[::1]:8080" becomes "::1" and "localhost:8080" becomes
// "localhost". An IPv6 address needs its brackets, since a bare "::1" would be cut at its last
// colon and fail.
bool is_loopback_host_header(std::string_view host) {
    std::string_view name = host;
    if (name.starts_with('[')) {
        const size_t close = name.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        const std::string_view rest = name.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) {
            return false;
        }
        name = name.substr(1, close - 1);
    } else if (const size_t colon = name.rfind(':'); colon != std::string_view::npos) {
        name = name.substr(0, colon);
    }
    // Length 10 takes in the terminating NUL, so "localhostx" does not match.
    return strncasecmp(std::string(name).c_str(), "localhost", 10) == 0 ||
           is_loopback_address(name);
}

// A request with neither header counts as not from another site. "same-site" does count as
// another, because a sibling subdomain is a different origin.
bool sent_from_another_site(const httplib::Request& req, bool tls) {
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    if (!site.empty() && site != "same-origin" && site != "none") {
        return true;
    }
    if (!req.has_header("Origin")) {
        return false;
    }
    const std::string expected =
        std::string(tls ? "https://" : "http://") + req.get_header_value("Host");
    const std::string origin = req.get_header_value("Origin");
    return origin.size() != expected.size() ||
           strncasecmp(origin.c_str(), expected.c_str(), expected.size()) != 0;
}

Access::Access(std::string token, bool secure_cookies, std::string form_secret)
    : m_token(std::move(token)),
      m_secure_cookies(secure_cookies),
      m_form_secret(std::move(form_secret)) {}

// Returns what the client sent, without checking that such a session exists; allowed() does that
// lookup.
std::optional<std::string> Access::session_of(const httplib::Request& req) const {
    const std::string cookies = req.get_header_value("Cookie");
    std::string_view rest = cookies;
    while (!rest.empty()) {
        const size_t semicolon = rest.find(';');
        const std::string_view item = trim(rest.substr(0, semicolon), kWhitespace);
        rest =
            semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
        const size_t equals = item.find('=');
        if (equals != std::string_view::npos && item.substr(0, equals) == kSessionCookie) {
            return std::string(item.substr(equals + 1));
        }
    }
    return std::nullopt;
}

// An empty token switches the check off. With Basic, only the password is compared and the user
// name is ignored. Use does not extend a session.
bool Access::allowed(const httplib::Request& req) {
    if (m_token.empty()) {
        return true;
    }
    if (const auto basic = basic_credentials(req);
        basic && secrets_equal(basic->password, m_token)) {
        return true;
    }
    const auto session = session_of(req);
    if (!session) {
        return false;
    }
    std::lock_guard lock(m_mutex);
    const auto found = m_sessions.find(*session);
    if (found == m_sessions.end()) {
        return false;
    }
    if (found->second < std::chrono::steady_clock::now()) {
        m_sessions.erase(found);
        return false;
    }
    return true;
}

// Three outcomes: an error if no random bytes could be had, an empty optional for a wrong or
// unconfigured token, else the Set-Cookie value.
Result<std::optional<std::string>> Access::login(std::string_view token) {
    if (m_token.empty() || !secrets_equal(token, m_token)) {
        return std::optional<std::string>();
    }
    const std::string session = TARVISH_TRY(random_hex(32));
    {
        std::lock_guard lock(m_mutex);
        const auto now = std::chrono::steady_clock::now();
        // Sessions whose clients never return are removed only here; allowed() drops an expired
        // one only when it is presented.
        std::erase_if(m_sessions, [now](const auto& item) { return item.second < now; });
        m_sessions[session] = now + kSessionLifetime;
    }
    return std::optional<std::string>(std::string(kSessionCookie) + "=" + session +
                                      "; Path=/; HttpOnly; SameSite=Strict" +
                                      (m_secure_cookies ? "; Secure" : "") + "; Max-Age=43200");
}

std::string Access::logout(const httplib::Request& req) {
    if (const auto session = session_of(req)) {
        std::lock_guard lock(m_mutex);
        m_sessions.erase(*session);
    }
    // Name and Path must match those of login() for the browser to replace its cookie; Max-Age=0
    // then deletes it.
    return std::string(kSessionCookie) + "=; Path=/; HttpOnly; SameSite=Strict" +
           (m_secure_cookies ? "; Secure" : "") + "; Max-Age=0";
}

// Blocks the calling thread until the client's penalty ends.
void Access::penalise(const std::string& client) {
    std::chrono::steady_clock::time_point until;
    {
        std::lock_guard lock(m_mutex);
        const auto now = std::chrono::steady_clock::now();
        // An entry in the past acts like a missing one, so dropping it changes no delay.
        if (m_penalties.size() > 4096) {
            std::erase_if(m_penalties, [now](const auto& item) { return item.second < now; });
        }
        auto& next = m_penalties[client];
        // Counts from now or from the penalty still running, whichever is later: three calls at
        // one instant wait 250, 500 and 750 ms, and from the twentieth on the cap of 5 s holds.
        next = std::min(std::max(next, now) + kPenaltyStep, now + kPenaltyCap);
        until = next;
    }
    // Sleeps after the lock is released, as allowed() and login() need the same mutex.
    std::this_thread::sleep_until(until);
}

void warn_if_readable_by_others(const std::string& path, std::string_view what) {
    struct stat info {};
    // Mode 0640 has the group read bit and warns, 0600 does not. A failing stat stays silent, and
    // the server is never stopped from here.
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        std::fprintf(stderr,
                     "tarvish-upload-server: warning: %.*s %s can be read by other users "
                     "(mode %04o); make it private with chmod 600\n",
                     static_cast<int>(what.size()), what.data(), path.c_str(),
                     static_cast<unsigned>(info.st_mode & 07777));
    }
}

// The same subject and secret give the same token, so nothing is kept between showing a form and
// checking it. Logging in changes the subject, so a form shown before it is refused afterwards.
std::string Access::form_token(const httplib::Request& req) const {
    // A session, else the credentials of HTTP Basic, else nobody: a form shown to one
    // of them is worth nothing to another.
    std::string subject = "-";
    if (const auto session = session_of(req)) {
        subject = "session:" + *session;
    } else if (const auto basic = basic_credentials(req)) {
        subject = "basic:" + basic->user + ":" + basic->password;
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), m_form_secret.data(), static_cast<int>(m_form_secret.size()),
         reinterpret_cast<const unsigned char*>(subject.data()), subject.size(), mac, &length);
    return hex_lower(std::span<const unsigned char>(mac, length));
}

// The header checks can only refuse; a request lacking both headers is still decided by the token.
bool Access::form_allowed(const httplib::Request& req, std::string_view posted_token) const {
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    if (!site.empty() && site != "same-origin" && site != "none") {
        return false;
    }
    // An opaque "null" origin (a sandboxed frame, a data: page) is another site too;
    // the pages' referrer policy lets browsers name this site on its own forms.
    const std::string origin = req.get_header_value("Origin");
    if (origin == "null") {
        return false;
    }
    if (!origin.empty()) {
        // The origin's host and port must be the Host this request was sent to.
        const size_t scheme_end = origin.find("://");
        if (scheme_end == std::string::npos ||
            origin.substr(scheme_end + 3) != req.get_header_value("Host")) {
            return false;
        }
    }
    return secrets_equal(posted_token, form_token(req));
}

}  // namespace tarvish::server
