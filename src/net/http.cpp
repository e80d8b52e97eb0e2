// The HTTP client over libcurl: its own redirect loop, stall limits and exact error texts.

#include "net/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>

#include "core/embedded.h"
#include "core/text.h"
#include "core/url.h"
#include "core/utf8.h"
#include "http_internal.h"
#include "net/curl_ptr.h"
#include "net/proxy.h"

namespace tarvish::embedded {
// Defined by the generated tarvish_roots library.
std::span<const EmbeddedFile> roots();
}  // namespace tarvish::embedded

namespace tarvish::net {
namespace {

constexpr int kMaxRedirects = 10;

using CurlHandle = curl::Easy;
using HeaderList = curl::HeaderList;

bool has_header(const std::vector<Header>& headers, std::string_view name) {
    return std::ranges::any_of(
        headers, [&](const Header& header) { return ascii_iequals(header.name, name); });
}

bool is_token(std::string_view text) {
    static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::ranges::all_of(text, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               kExtra.find(c) != std::string_view::npos;
    });
}

bool is_header_value(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_web_scheme(const Url& url) {
    return url.scheme() == "http" || url.scheme() == "https";
}

using Clock = std::chrono::steady_clock;

// A request body as the pieces it is sent from.
struct Body {
    std::vector<std::string_view> pieces;
    uint64_t size = 0;
};

// Where curl's reading of a body has got to.
struct BodyReader {
    const Body* body = nullptr;
    size_t piece = 0;
    size_t offset = 0;  // within the piece
};

size_t on_read(char* buffer, size_t size, size_t count, void* user) noexcept {
    auto* reader = static_cast<BodyReader*>(user);
    const auto& pieces = reader->body->pieces;
    size_t room = size * count;
    size_t written = 0;
    while (room > 0 && reader->piece < pieces.size()) {
        const std::string_view piece = pieces[reader->piece];
        const size_t n = std::min(room, piece.size() - reader->offset);
        std::memcpy(buffer + written, piece.data() + reader->offset, n);
        written += n;
        room -= n;
        reader->offset += n;
        if (reader->offset == piece.size()) {
            ++reader->piece;
            reader->offset = 0;
        }
    }
    return written;
}

// curl rewinds the body when it has to send the request again on a new connection.
int on_seek(void* user, curl_off_t offset, int origin) noexcept {
    auto* reader = static_cast<BodyReader*>(user);
    if (origin != SEEK_SET || offset < 0) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    auto left = static_cast<uint64_t>(offset);
    reader->piece = 0;
    reader->offset = 0;
    const auto& pieces = reader->body->pieces;
    while (reader->piece < pieces.size() && left >= pieces[reader->piece].size()) {
        left -= pieces[reader->piece].size();
        ++reader->piece;
    }
    if (reader->piece == pieces.size() && left > 0) {
        return CURL_SEEKFUNC_FAIL;
    }
    reader->offset = static_cast<size_t>(left);
    return CURL_SEEKFUNC_OK;
}

// What the callbacks collect and watch during one exchange.
struct Exchange {
    int status = 0;
    bool head_complete = false;
    bool body_skipped = false;
    // Set at the head of an answer outside 200 to 299 whose body is read.
    std::optional<Clock::time_point> error_head_at;
    bool body_cut = false;
    std::vector<Header> headers;
    std::vector<uint8_t> body;

    CURL* curl = nullptr;
    const Request* request = nullptr;
    const Body* upload = nullptr;  // the hop's body, if it has one
    BodyReader reader;
    Clock::time_point started = Clock::now();
    // Set once the connection stands and the request is about to go out.
    std::optional<Clock::time_point> last_moved;
    curl_off_t uploaded = 0;
    curl_off_t downloaded = 0;
    uint64_t head_bytes = 0;
    uint64_t head_bytes_seen = 0;
    uint64_t wire_bytes = 0;
    // The socket this exchange opened; unknown when curl reuses a connection.
    curl_socket_t socket = CURL_SOCKET_BAD;
    bool timed_out = false;

    std::optional<uint64_t> reported;
    Clock::time_point reported_at;
    bool reported_all = false;
};

// Bytes the peer acknowledged plus bytes received on the connection's socket, or 0
// when the kernel does not tell. curl's counters stop when the last byte is handed to
// the kernel; a large send buffer can take a while longer to drain on a slow link.
uint64_t wire_bytes(curl_socket_t socket) {
    if (socket == CURL_SOCKET_BAD) {
        return 0;
    }
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
        return 0;
    }
    return info.tcpi_bytes_acked + info.tcpi_bytes_received;
}

constexpr auto kProgressInterval = std::chrono::milliseconds(50);

void report_upload(Exchange& exchange, uint64_t sent, Clock::time_point now) {
    const auto& hook = exchange.request->on_upload_progress;
    const uint64_t total = exchange.upload->size;
    if (!hook || exchange.reported_all || sent > total || sent == exchange.reported) {
        return;
    }
    if (sent != total && exchange.reported && now - exchange.reported_at < kProgressInterval) {
        return;
    }
    exchange.reported = sent;
    exchange.reported_at = now;
    exchange.reported_all = sent == total;
    try {
        hook(sent, total);
    } catch (...) {
        // A failing observer does not stop the upload.
    }
}

int on_socket(void* user, curl_socket_t socket, curlsocktype) noexcept {
    static_cast<Exchange*>(user)->socket = socket;
    return CURL_SOCKOPT_OK;
}

// curl calls this often while bytes move and about once a second while none do.
int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t,
                curl_off_t uploaded) noexcept {
    auto* exchange = static_cast<Exchange*>(user);
    const Clock::time_point now = Clock::now();
    if (!exchange->last_moved) {
        curl_off_t ready = 0;
        curl_easy_getinfo(exchange->curl, CURLINFO_PRETRANSFER_TIME_T, &ready);
        if (ready == 0) {
            // Still resolving, connecting, tunnelling or in the TLS handshake.
            exchange->timed_out = now - exchange->started > exchange->request->connect_limit;
            return exchange->timed_out ? 1 : 0;
        }
        exchange->last_moved = now;
    }
    const auto& wait = exchange->request->error_body_wait;
    if (exchange->error_head_at && wait && now - *exchange->error_head_at >= *wait) {
        exchange->body_cut = true;
        return 1;
    }
    const uint64_t wire = wire_bytes(exchange->socket);
    if (uploaded != exchange->uploaded || downloaded != exchange->downloaded ||
        exchange->head_bytes != exchange->head_bytes_seen || wire != exchange->wire_bytes) {
        exchange->uploaded = uploaded;
        exchange->downloaded = downloaded;
        exchange->head_bytes_seen = exchange->head_bytes;
        exchange->wire_bytes = wire;
        exchange->last_moved = now;
    } else if (now - *exchange->last_moved > exchange->request->stall_limit) {
        exchange->timed_out = true;
        return 1;
    }
    if (exchange->upload != nullptr) {
        report_upload(*exchange, static_cast<uint64_t>(uploaded), now);
    }
    return 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
    auto* exchange = static_cast<Exchange*>(user);
    size_t length = size * count;
    exchange->head_bytes += length;
    if (exchange->head_complete) {
        return length;  // Trailers of a chunked body are not part of the head.
    }
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    try {
        if (line.starts_with("HTTP/")) {
            // A new status line: interim (1xx) answers are discarded.
            exchange->headers.clear();
            exchange->status = 0;
            size_t space = line.find(' ');
            if (space != std::string_view::npos) {
                std::string_view code = line.substr(space + 1, 3);
                int status = 0;
                for (char c : code) {
                    status = status * 10 + (c - '0');
                }
                exchange->status = status;
            }
        } else if (line.empty()) {
            exchange->head_complete = exchange->status >= 200;
            bool success = exchange->status >= 200 && exchange->status <= 299;
            if (exchange->head_complete && !success && !exchange->request->read_error_body) {
                // Stops the transfer here: the body is never read.
                exchange->body_skipped = true;
                return 0;
            }
            if (exchange->head_complete && !success) {
                exchange->error_head_at = Clock::now();
            }
        } else if ((line.front() == ' ' || line.front() == '\t') && !exchange->headers.empty()) {
            // An obsolete folded line continues the previous value after one blank.
            std::string_view more = trim(line);
            std::string& value = exchange->headers.back().value;
            if (!more.empty() && !value.empty()) {
                value += ' ';
            }
            value += more;
        } else {
            size_t colon = line.find(':');
            if (colon != std::string_view::npos) {
                exchange->headers.push_back({std::string(line.substr(0, colon)),
                                             std::string(trim(line.substr(colon + 1)))});
            }
        }
    } catch (...) {
        return 0;  // Out of memory: curl aborts the transfer.
    }
    return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto* exchange = static_cast<Exchange*>(user);
    size_t length = size * count;
    size_t kept = length;
    const auto& limit = exchange->request->error_body_limit;
    if (exchange->error_head_at && limit && exchange->body.size() + length > *limit) {
        // Returning less than was given ends the transfer here.
        kept = *limit - std::min(*limit, exchange->body.size());
        exchange->body_cut = true;
    }
    try {
        exchange->body.insert(exchange->body.end(), data, data + kept);
    } catch (...) {
        return 0;
    }
    return exchange->body_cut ? 0 : length;
}

// One request of the redirect chain, as the loop prepares it.
struct Hop {
    std::string method;
    const Url* url = nullptr;
    const std::vector<Header>* headers = nullptr;
    const Body* body = nullptr;  // nullptr: no body at all
    std::optional<std::string> referer;
    bool proxied = false;
};

// curl reads 0 as its own default, so the shortest limit it is given is 1 ms.
long limit_ms(std::chrono::milliseconds limit) {
    return static_cast<long>(std::clamp<int64_t>(limit.count(), 1, INT_MAX));
}

// Sets every option explicitly, so that neither curl's defaults nor its environment
// reading decide anything about the request. Returns the first option curl refused.
CURLcode configure(CURL* curl, const Hop& hop, const std::string& target, const std::string& proxy,
                   std::string_view roots, curl_slist* header_list, Exchange& exchange) {
    // curl only reads the blob; the cast satisfies its non-const field.
    curl_blob roots_blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};

    CURLcode code = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (code == CURLE_OK) {
            code = curl_easy_setopt(curl, option, value);
        }
    };
    set(CURLOPT_URL, target.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_PATH_AS_IS, 1L);  // The URL is already normalised by our parser.
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // The progress callback holds the same limit; curl's own also covers a resolver
    // that never returns.
    set(CURLOPT_CONNECTTIMEOUT_MS, limit_ms(exchange.request->connect_limit));
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_CAINFO_BLOB, &roots_blob);
    // With a blob set, curl still opens its built-in paths unless they are cleared.
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    set(CURLOPT_PROXY_CAINFO_BLOB, &roots_blob);
    set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));

    // An explicit proxy and no-proxy list keep curl from reading the environment itself.
    set(CURLOPT_PROXY, proxy.c_str());
    set(CURLOPT_NOPROXY, "");
    // A tunnel's CONNECT request carries only what it needs, too.
    static const HeaderList connect_headers(curl_slist_append(nullptr, "Proxy-Connection:"));
    set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    set(CURLOPT_PROXYHEADER, connect_headers.get());

    if (hop.method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (hop.body != nullptr) {
        // The body is read from its pieces as it goes out, so it is never joined into
        // one more buffer; the size makes curl send it with content-length.
        exchange.reader = BodyReader{hop.body, 0, 0};
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size));
        set(CURLOPT_READFUNCTION, &on_read);
        set(CURLOPT_READDATA, static_cast<void*>(&exchange.reader));
        set(CURLOPT_SEEKFUNCTION, &on_seek);
        set(CURLOPT_SEEKDATA, static_cast<void*>(&exchange.reader));
        if (hop.method != "POST") {
            set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
        }
    } else if (hop.method == "GET") {
        set(CURLOPT_HTTPGET, 1L);
    } else {
        set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
    set(CURLOPT_HTTPHEADER, header_list);

    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&exchange));
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&exchange));
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&exchange));
    set(CURLOPT_SOCKOPTFUNCTION, &on_socket);
    set(CURLOPT_SOCKOPTDATA, static_cast<void*>(&exchange));
    return code;
}

// The header lines handed to curl; "Name:" removes a header curl would add itself.
Result<HeaderList> build_header_list(const Hop& hop) {
    std::vector<std::string> lines;
    if (!has_header(*hop.headers, "accept")) {
        lines.emplace_back("accept: */*");
    }
    for (const Header& header : *hop.headers) {
        if (hop.referer && ascii_iequals(header.name, "referer")) {
            continue;
        }
        // "Name;" is curl's spelling of a header with an empty value.
        lines.push_back(header.value.empty() ? header.name + ";"
                                             : header.name + ": " + header.value);
    }
    if (hop.referer) {
        lines.push_back("referer: " + *hop.referer);
    }
    lines.emplace_back("Expect:");
    if (hop.proxied) {
        // curl's own hop header would reach the proxy as one more request header.
        lines.emplace_back("Proxy-Connection:");
    }
    if (hop.body != nullptr && !has_header(*hop.headers, "content-type")) {
        lines.emplace_back("Content-Type:");
    }
    HeaderList list;
    for (const std::string& line : lines) {
        curl_slist* extended = curl_slist_append(list.get(), line.c_str());
        if (extended == nullptr) {
            return fail("out of memory");
        }
        (void)list.release();
        list.reset(extended);
    }
    return list;
}

// Error texts reach the status bar and standard error, so a password in the URL is
// masked there; the rest of the URL stays as parsed.
std::string for_url(std::string_view prefix, const Url& url) {
    std::string href = url.href();
    if (!url.password().empty()) {
        size_t start = href.find("//") + 2 + url.username().size() + 1;
        href.replace(start, url.password().size(), "***");
    }
    return std::string(prefix) + " for url (" + href + ")";
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Methods that carry a body even when it is empty, so content-length: 0 is sent.
bool always_has_body(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string_view> Response::first_header(std::string_view name) const {
    for (const Header& header : headers) {
        if (ascii_iequals(header.name, name)) {
            return std::string_view(header.value);
        }
    }
    return std::nullopt;
}

std::string Response::text() const {
    return decode_utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

namespace {

Response final_response(Exchange& exchange, const Url& url, CURLcode code,
                        bool redirect_not_followed) {
    Response response;
    response.status = exchange.status;
    response.url = url.href();
    response.headers = std::move(exchange.headers);
    response.body = std::move(exchange.body);
    if (code != CURLE_OK && !exchange.body_skipped && !exchange.body_cut) {
        response.body_error = for_url("request or response body error", url);
    }
    response.body_cut = exchange.body_cut;
    response.redirect_not_followed = redirect_not_followed;
    return response;
}

std::string_view compiled_in_roots() {
    static const embedded::EmbeddedFile* const file =
        embedded::find(embedded::roots(), "mozilla-roots.pem");
    return {reinterpret_cast<const char*>(file->stored.data()), file->stored.size()};
}

// A user name and password in a URL travel only encrypted or to this computer.
bool credentials_may_travel(const Url& url) {
    if ((url.username().empty() && url.password().empty()) || url.scheme() == "https") {
        return true;
    }
    const std::string host(url.host());
    in_addr v4{};
    return host == "localhost" || host == "[::1]" ||
           (::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127);
}

Result<Response> send_with_roots(Request request, std::string_view roots) {
    auto parsed = parse_url(request.url);
    if (!parsed) {
        return fail("builder error");
    }
    Url url = std::move(*parsed);
    if (!is_web_scheme(url) || url.host().empty()) {
        return fail(for_url("builder error", url));
    }
    bool headers_valid =
        is_token(request.method) && std::ranges::all_of(request.headers, [](const Header& header) {
            return is_token(header.name) && is_header_value(header.value);
        });
    if (!headers_valid) {
        return fail(for_url("builder error", url));
    }

    CurlHandle curl(curl_easy_init());
    if (!curl) {
        return fail(for_url("builder error", url));
    }
    std::string method = std::move(request.method);
    Body body;
    if (request.body_pieces.empty()) {
        body.pieces.emplace_back(reinterpret_cast<const char*>(request.body.data()),
                                 request.body.size());
    } else {
        body.pieces = request.body_pieces;
    }
    for (std::string_view piece : body.pieces) {
        body.size += piece.size();
    }
    bool has_body = body.size > 0 || always_has_body(method);
    std::optional<std::string> referer;

    for (int redirects = 0;;) {
        if (!credentials_may_travel(url)) {
            return fail(
                "credentials in the server URL are sent only over https or to this "
                "computer");
        }
        std::string proxy = proxy_for(url);
        Hop hop{method,  &url,          &request.headers, has_body ? &body : nullptr,
                referer, !proxy.empty()};
        auto header_list = build_header_list(hop);
        if (!header_list) {
            return fail(for_url("builder error", url));
        }
        // curl drops the fragment itself; passing it would only risk a different reading.
        std::string target = url.href().substr(0, url.href().size() - url.hash().size());
        Exchange exchange;
        exchange.curl = curl.get();
        exchange.request = &request;
        exchange.upload = hop.body;
        curl_easy_reset(curl.get());
        if (configure(curl.get(), hop, target, proxy, roots, header_list->get(), exchange) !=
            CURLE_OK) {
            return fail(for_url("builder error", url));
        }
        CURLcode code = curl_easy_perform(curl.get());
        if (hop.body != nullptr) {
            // The answer can end the transfer before curl reported the last bytes.
            curl_off_t sent = 0;
            curl_easy_getinfo(curl.get(), CURLINFO_SIZE_UPLOAD_T, &sent);
            report_upload(exchange, static_cast<uint64_t>(sent), Clock::now());
        }
        if (exchange.timed_out || !exchange.head_complete) {
            // Through a proxy, a refused or unresolved connection may be the proxy's.
            if (request.on_failure_cause && !exchange.timed_out &&
                (proxy.empty() || code == CURLE_PEER_FAILED_VERIFICATION)) {
                long os_errno = 0;
                curl_easy_getinfo(curl.get(), CURLINFO_OS_ERRNO, &os_errno);
                const std::string cause = failure_cause(code, static_cast<int>(os_errno),
                                                        url.host(), url.host_and_port());
                if (!cause.empty()) {
                    request.on_failure_cause(cause);
                }
            }
            return fail(for_url("error sending request", url));
        }

        if (is_redirect(exchange.status)) {
            std::optional<Url> next;
            for (const Header& header : exchange.headers) {
                if (ascii_iequals(header.name, "location")) {
                    if (is_valid_utf8(header.value)) {
                        if (auto resolved = parse_url(header.value, &url)) {
                            next = std::move(*resolved);
                        }
                    }
                    break;
                }
            }
            // Without a usable Location the redirect answer is the final answer.
            if (next) {
                if (redirects == kMaxRedirects) {
                    return fail(for_url("error following redirect", url));
                }
                if (!is_web_scheme(*next) || next->host().empty()) {
                    return fail(for_url("builder error", *next));
                }
                int status = exchange.status;
                bool becomes_get = (status == 303 && method != "HEAD") ||
                                   ((status == 301 || status == 302) && method == "POST");
                if (becomes_get && !request.follow_redirect_to_get) {
                    return final_response(exchange, url, code, true);
                }
                if (becomes_get) {
                    method = "GET";
                    has_body = false;
                    body = {};
                    request.body_pieces.clear();
                    request.body.clear();
                    std::erase_if(request.headers, [](const Header& header) {
                        return ascii_iequals(header.name, "content-type") ||
                               ascii_iequals(header.name, "content-length") ||
                               ascii_iequals(header.name, "content-encoding") ||
                               ascii_iequals(header.name, "transfer-encoding");
                    });
                }
                // A secure page's address is not revealed to a plain-text server.
                if (url.scheme() == "https" && next->scheme() == "http") {
                    referer.reset();
                } else {
                    referer = url.without_credentials_and_fragment();
                }
                url = std::move(*next);
                ++redirects;
                continue;
            }
        }

        return final_response(exchange, url, code, false);
    }
}

}  // namespace

Result<Response> send(Request request) {
    return send_with_roots(std::move(request), compiled_in_roots());
}

namespace internal {

Result<Response> send_trusting(Request request, std::string_view roots_pem) {
    return send_with_roots(std::move(request), roots_pem);
}

}  // namespace internal
}  // namespace tarvish::net
