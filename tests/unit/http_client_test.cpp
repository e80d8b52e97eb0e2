// The HTTP client against local servers that record the exact bytes it sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"
#include "support/helpers.h"
#include "support/raw_http_server.h"

namespace {

using tarvish::net::Header;
using tarvish::net::Request;
using tarvish::net::send;
using tarvish::test::Connection;
using tarvish::test::http_response;
using tarvish::test::RawHttpServer;
using tarvish::test::ReadPace;
using tarvish::test::RecordedRequest;
using tarvish::test::unused_port;

std::vector<uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

std::string lower(std::string text) {
    std::ranges::transform(text, text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::vector<std::string> header_names(const RecordedRequest& request) {
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) {
        names.push_back(lower(name));
    }
    return names;
}

Request make(std::string method, std::string url, std::vector<Header> headers = {},
             std::vector<uint8_t> body = {}) {
    Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.body = std::move(body);
    return request;
}

Request get(std::string url) {
    return make("GET", std::move(url));
}

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Seconds since `start`, for the logs of the tests that wait on purpose.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class HttpClient : public ::testing::Test {
protected:
    void SetUp() override {
        tarvish::net::global_init();
        for (const char* name :
             {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
              "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
            ::unsetenv(name);
        }
    }
};

TEST_F(HttpClient, GetSendsOnlyHostAndAccept) {
    RawHttpServer server([](const RecordedRequest&) { return http_response(200, "OK", "hi"); });
    auto response = send(get(server.base_url() + "/a/b?x=1"));
    ASSERT_TRUE(response) << response.error();
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].raw,
              "GET /a/b?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                  "\r\naccept: */*\r\n\r\n");
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->text(), "hi");
    EXPECT_EQ(response->url, server.base_url() + "/a/b?x=1");
    EXPECT_FALSE(response->body_error);
}

TEST_F(HttpClient, LargeBodyGoesWholeWithContentLengthAndNoExpect) {
    RawHttpServer server([](const RecordedRequest&) { return http_response(200, "OK"); });
    std::vector<uint8_t> body(2 * 1024 * 1024);
    for (size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<uint8_t>(i * 7);
    }
    auto response = send(make("POST", server.base_url() + "/upload",
                              {{"Content-Type", "multipart/form-data; boundary=b"}}, body));
    ASSERT_TRUE(response) << response.error();
    auto recorded = server.requests().at(0);
    std::vector<std::string> expected{"host", "accept", "content-type", "content-length"};
    auto names = header_names(recorded);
    std::ranges::sort(expected);
    std::ranges::sort(names);
    EXPECT_EQ(names, expected);
    EXPECT_EQ(*recorded.header("content-length"), "2097152");
    EXPECT_EQ(*recorded.header("content-type"), "multipart/form-data; boundary=b");
    EXPECT_EQ(recorded.body, std::string(body.begin(), body.end()));

    // The same body from pieces that are never joined reaches the server byte for byte.
    const std::string_view all(reinterpret_cast<const char*>(body.data()), body.size());
    Request pieces = make("POST", server.base_url() + "/upload",
                          {{"Content-Type", "multipart/form-data; boundary=b"}});
    pieces.body_pieces = {all.substr(0, 1), all.substr(1, 0), all.substr(1, 100'000),
                          all.substr(100'001)};
    response = send(pieces);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(server.requests().at(1).raw, recorded.raw);
}

TEST_F(HttpClient, EmptyPostCarriesZeroLengthAndNoDefaultContentType) {
    RawHttpServer server([](const RecordedRequest&) { return http_response(204, "No Content"); });
    auto response = send(make("POST", server.base_url() + "/"));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(server.requests().at(0).raw,
              "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                  "\r\naccept: */*\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(response->status, 204);
}

TEST_F(HttpClient, OwnAcceptReplacesTheDefault) {
    RawHttpServer server([](const RecordedRequest&) { return http_response(200, "OK"); });
    ASSERT_TRUE(send(make("GET", server.base_url() + "/", {{"Accept", "text/csv"}})));
    auto recorded = server.requests().at(0);
    EXPECT_EQ(header_names(recorded), (std::vector<std::string>{"host", "accept"}));
    EXPECT_EQ(*recorded.header("accept"), "text/csv");
}

TEST_F(HttpClient, AnswerHeadersKeepRawBytesAndInterimAnswersAreSkipped) {
    RawHttpServer server([](const RecordedRequest&) {
        return std::string("HTTP/1.1 100 Continue\r\nx-interim: 1\r\n\r\n") +
               http_response(200, "OK", "body",
                             "X-Signature:  \x80sig\xff  \r\nx-signature: second\r\n");
    });
    auto response = send(get(server.base_url() + "/"));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->first_header("x-signature"), "\x80sig\xff");
    EXPECT_FALSE(response->first_header("x-interim"));
    EXPECT_FALSE(response->first_header("content-type"));
}

TEST_F(HttpClient, RequestUrlFailuresBeforeConnecting) {
    struct Case {
        std::string url;
        std::string error;
    };
    const Case cases[] = {
        {"", "builder error"},
        {"not a url", "builder error"},
        {"http://", "builder error"},
        {"ftp://example.com/file", "builder error for url (ftp://example.com/file)"},
        {"file:///etc/passwd", "builder error for url (file:///etc/passwd)"},
        {"mailto:someone@example.com", "builder error for url (mailto:someone@example.com)"},
    };
    for (const Case& c : cases) {
        auto response = send(get(c.url));
        ASSERT_FALSE(response) << c.url;
        EXPECT_EQ(response.error(), c.error) << c.url;
    }
}

TEST_F(HttpClient, SendFailuresNameTheNormalisedUrl) {
    uint16_t port = unused_port();
    auto refused = send(get("HTTP://127.0.0.1:" + std::to_string(port) + "/x/../up%6Coad#f"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "error sending request for url (http://127.0.0.1:" +
                                   std::to_string(port) + "/up%6Coad#f)");

    RawHttpServer resetting(
        [](const RecordedRequest&) { return std::string(tarvish::test::kResetConnection); });
    auto reset = send(make("POST", resetting.base_url() + "/upload", {}, bytes("x")));
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error(), "error sending request for url (" + resetting.base_url() + "/upload)");

    // Error texts are shown and logged: a password in the URL never appears in them.
    auto with_password =
        send(get("http://person:s3cret@127.0.0.1:" + std::to_string(port) + "/upload"));
    ASSERT_FALSE(with_password);
    EXPECT_EQ(with_password.error(), "error sending request for url (http://person:***@127.0.0.1:" +
                                         std::to_string(port) + "/upload)");
}

TEST_F(HttpClient, BodyThatBreaksOffKeepsStatusAndHeaders) {
    RawHttpServer server([](const RecordedRequest&) {
        return std::string("HTTP/1.1 500 Oops\r\ncontent-length: 100\r\nx-a: b\r\n\r\npartial");
    });
    auto response = send(get(server.base_url() + "/p"));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 500);
    EXPECT_EQ(response->first_header("x-a"), "b");
    EXPECT_EQ(response->body_error,
              "request or response body error for url (" + server.base_url() + "/p)");
}

// Each case: the first answer's status, the request method, and what the follow-up must be.
TEST_F(HttpClient, RedirectTable) {
    struct Case {
        int status;
        std::string method;
        std::string next_method;
        bool keeps_body;
    };
    const Case cases[] = {
        {301, "GET", "GET", false},   {301, "POST", "GET", false},  {301, "PUT", "PUT", true},
        {301, "HEAD", "HEAD", false}, {302, "GET", "GET", false},   {302, "POST", "GET", false},
        {302, "PUT", "PUT", true},    {302, "HEAD", "HEAD", false}, {303, "GET", "GET", false},
        {303, "POST", "GET", false},  {303, "PUT", "GET", false},   {303, "HEAD", "HEAD", false},
        {307, "GET", "GET", false},   {307, "POST", "POST", true},  {307, "PUT", "PUT", true},
        {307, "HEAD", "HEAD", false}, {308, "GET", "GET", false},   {308, "POST", "POST", true},
        {308, "PUT", "PUT", true},    {308, "HEAD", "HEAD", false},
    };
    for (int round = 0; round < 2 * static_cast<int>(std::size(cases)); ++round) {
        // Every case once with the body in one buffer and once in pieces.
        const Case& c = cases[round / 2];
        const bool pieces = round % 2 == 1;
        SCOPED_TRACE(std::to_string(c.status) + " " + c.method + (pieces ? " in pieces" : ""));
        RawHttpServer server([&](const RecordedRequest& request) {
            if (request.target == "/start") {
                return http_response(c.status, "Moved", "", "Location: /next?n=1\r\n");
            }
            return http_response(200, "OK", "done");
        });
        bool with_body = c.method == "POST" || c.method == "PUT";
        Request request = make(c.method, server.base_url() + "/start");
        if (with_body) {
            request.headers = {{"Content-Type", "text/plain"}};
            if (pieces) {
                request.body_pieces = {"pay", "", "lo", "ad"};
            } else {
                request.body = bytes("payload");
            }
        }
        auto response = send(request);
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->url, server.base_url() + "/next?n=1");
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        const RecordedRequest& next = requests[1];
        EXPECT_EQ(next.method, c.next_method);
        EXPECT_EQ(next.target, "/next?n=1");
        EXPECT_EQ(*next.header("referer"), server.base_url() + "/start");
        EXPECT_EQ(*next.header("accept"), "*/*");
        EXPECT_EQ(next.header("expect"), nullptr);
        if (c.keeps_body) {
            EXPECT_EQ(next.body, "payload");
            EXPECT_EQ(*next.header("content-length"), "7");
            EXPECT_EQ(*next.header("content-type"), "text/plain");
        } else {
            EXPECT_EQ(next.body, "");
            EXPECT_EQ(next.header("content-length"), nullptr);
            EXPECT_EQ(next.header("content-type"), nullptr);
        }
    }
}

TEST_F(HttpClient, RefererDropsCredentialsAndFragment) {
    RawHttpServer server([](const RecordedRequest& request) {
        if (request.target.starts_with("/start")) {
            return http_response(307, "Temporary Redirect", "", "Location: /next#other\r\n");
        }
        return http_response(200, "OK");
    });
    std::string authority = "127.0.0.1:" + std::to_string(server.port());
    auto response = send(get("http://user:secret@" + authority + "/start?q=1#frag"));
    ASSERT_TRUE(response) << response.error();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(*requests[1].header("referer"), "http://" + authority + "/start?q=1");
    EXPECT_EQ(response->url, "http://user:secret@" + authority + "/next#other");
}

TEST_F(HttpClient, TenRedirectsAreFollowedAndTheEleventhFails) {
    // /hop/N redirects to /hop/N+1 until N reaches the server's limit.
    auto chain = [](int limit) {
        return [limit](const RecordedRequest& request) {
            int n = std::stoi(request.target.substr(5));
            if (n < limit) {
                return http_response(302, "Found", "",
                                     "Location: /hop/" + std::to_string(n + 1) + "\r\n");
            }
            return http_response(200, "OK", "end");
        };
    };
    RawHttpServer ten(chain(10));
    auto passed = send(get(ten.base_url() + "/hop/0"));
    ASSERT_TRUE(passed) << passed.error();
    EXPECT_EQ(passed->status, 200);
    EXPECT_EQ(passed->url, ten.base_url() + "/hop/10");
    EXPECT_EQ(ten.request_count(), 11u);

    RawHttpServer eleven(chain(11));
    auto failed = send(get(eleven.base_url() + "/hop/0"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              "error following redirect for url (" + eleven.base_url() + "/hop/10)");
    EXPECT_EQ(eleven.request_count(), 11u);
}

TEST_F(HttpClient, RedirectToOtherSchemeFailsWithTheLocation) {
    RawHttpServer server([](const RecordedRequest&) {
        return http_response(302, "Found", "", "Location: FTP://Example.COM/a b\r\n");
    });
    auto response = send(get(server.base_url() + "/"));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), "builder error for url (ftp://example.com/a%20b)");
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(HttpClient, RedirectWithoutUsableLocationIsTheFinalAnswer) {
    const std::string extra_headers[] = {
        "",                                    // missing
        "Location: http://[::1\r\n",           // unparsable
        "Location: http://exa mple.com/\r\n",  // forbidden host character
        "Location: http://example.com:99999/\r\n",
        "Location: /caf\xe9\r\n",  // not UTF-8
    };
    for (const std::string& extra : extra_headers) {
        SCOPED_TRACE(extra);
        RawHttpServer server([&](const RecordedRequest&) {
            return http_response(301, "Moved Permanently", "moved", extra);
        });
        auto response = send(make("POST", server.base_url() + "/u", {}, bytes("x")));
        ASSERT_TRUE(response) << response.error();
        EXPECT_EQ(response->status, 301);
        EXPECT_EQ(response->text(), "moved");
        EXPECT_EQ(server.request_count(), 1u);
    }
}

TEST_F(HttpClient, StatusThreeHundredIsNotFollowed) {
    RawHttpServer server([](const RecordedRequest&) {
        return http_response(300, "Multiple Choices", "", "Location: /elsewhere\r\n");
    });
    auto response = send(get(server.base_url() + "/"));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 300);
    EXPECT_EQ(server.request_count(), 1u);
}

// Characters the URL standard leaves unescaped must reach the server exactly as serialised.
TEST_F(HttpClient, TargetIsSentAsSerialised) {
    RawHttpServer server([](const RecordedRequest&) { return http_response(200, "OK"); });
    auto response = send(get(server.base_url() + "/a|b^c[d]/x/%2e%2E/e'f?q={x}|`^[]'\\#frag"));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(server.requests().at(0).target, "/a|b^c[d]/e'f?q={x}|`^[]%27\\");
    EXPECT_EQ(response->url, server.base_url() + "/a|b^c[d]/e'f?q={x}|`^[]%27\\#frag");
}

}  // namespace

namespace {

struct ProgressCall {
    uint64_t sent;
    uint64_t total;
    Clock::time_point at;
    std::thread::id thread;
};

TEST_F(HttpClient, UploadProgressIsThrottledAndEndsWithEveryByteSent) {
    // The server reads slowly, so that the upload takes a while and is seen in steps.
    RawHttpServer server(
        [](const RecordedRequest&, Connection& connection) {
            connection.write(http_response(200, "OK", "stored"));
        },
        ReadPace{512 * 1024, milliseconds(25)});
    std::vector<uint8_t> body(8 * 1024 * 1024, 'x');
    std::vector<ProgressCall> calls;
    Request request = make("POST", server.base_url() + "/upload", {}, body);
    request.on_upload_progress = [&](uint64_t sent, uint64_t total) {
        calls.push_back({sent, total, Clock::now(), std::this_thread::get_id()});
    };
    auto response = send(std::move(request));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->text(), "stored");
    EXPECT_EQ(server.requests().at(0).body.size(), body.size());

    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls.back().sent, body.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].total, body.size());
        EXPECT_EQ(calls[i].thread, std::this_thread::get_id());
        if (i + 1 < calls.size()) {
            EXPECT_LT(calls[i].sent, calls[i + 1].sent);
        }
        // Every call but the final one waits its turn. The client times its turns before
        // it calls, and this callback reads the clock a little later each time, by however
        // long the machine takes to get there: a margin keeps that from counting against it.
        // Calls without the pause come microseconds apart.
        if (i > 0 && i + 1 < calls.size()) {
            EXPECT_GE(calls[i].at - calls[i - 1].at, milliseconds(40));
        }
    }

    // A request without a body reports nothing; a quick one still ends with its total.
    RawHttpServer quick([](const RecordedRequest&) { return http_response(200, "OK"); });
    std::vector<std::pair<uint64_t, uint64_t>> quick_calls;
    auto hook = [&](uint64_t sent, uint64_t total) { quick_calls.emplace_back(sent, total); };
    Request get_request = get(quick.base_url() + "/");
    get_request.on_upload_progress = hook;
    ASSERT_TRUE(send(std::move(get_request)));
    EXPECT_TRUE(quick_calls.empty());
    Request small = make("POST", quick.base_url() + "/", {}, bytes("abc"));
    small.on_upload_progress = hook;
    ASSERT_TRUE(send(std::move(small)));
    ASSERT_FALSE(quick_calls.empty());
    EXPECT_EQ(quick_calls.back(), std::make_pair(uint64_t{3}, uint64_t{3}));
    EXPECT_EQ(std::ranges::count(quick_calls, uint64_t{3}, &std::pair<uint64_t, uint64_t>::first),
              1);
}

// Each server stops moving bytes at a different point; the request fails with the
// send error instead of waiting for ever. The limit that must not fire is set far away.
TEST_F(HttpClient, StalledExchangesFailWithTheSendError) {
    auto stay_silent = [](const RecordedRequest&, Connection& connection) {
        connection.pause(std::chrono::minutes(10));
    };
    auto stall_body = [](const RecordedRequest&, Connection& connection) {
        connection.write("HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\npartial");
        connection.pause(std::chrono::minutes(10));
    };
    struct Case {
        std::string name;
        RawHttpServer::StreamHandler handler;
        std::string scheme;
        milliseconds connect_limit;
        milliseconds stall_limit;
    };
    const Case cases[] = {
        // The server reads the TLS greeting as a request head that never ends.
        {"handshake never completes", stay_silent, "https", milliseconds(1000),
         std::chrono::minutes(10)},
        {"no answer to the request", stay_silent, "http", std::chrono::minutes(10),
         milliseconds(1000)},
        {"body stops after the head", stall_body, "http", std::chrono::minutes(10),
         milliseconds(1000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpServer server(c.handler);
        const std::string url = c.scheme + "://127.0.0.1:" + std::to_string(server.port()) + "/u";
        Request request = make("POST", url, {}, bytes("payload"));
        request.connect_limit = c.connect_limit;
        request.stall_limit = c.stall_limit;
        const auto start = Clock::now();
        auto response = send(std::move(request));
        std::cout << c.name << ": failed after " << seconds_since(start) << " s\n";
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error(), "error sending request for url (" + url + ")");
    }
}

// No total limit: exchanges that take several stall limits but keep moving succeed.
TEST_F(HttpClient, SlowExchangesThatKeepMovingAreNeverCut) {
    const std::string trickled = "0123456789";
    RawHttpServer trickling([&](const RecordedRequest&, Connection& connection) {
        connection.write("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n");
        for (char c : trickled) {
            if (!connection.pause(milliseconds(300)) || !connection.write(std::string(1, c))) {
                return;
            }
        }
    });
    Request download = get(trickling.base_url() + "/slow");
    download.stall_limit = milliseconds(1000);
    auto start = Clock::now();
    auto response = send(std::move(download));
    std::cout << "trickled answer: " << seconds_since(start) << " s\n";
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->text(), trickled);
    EXPECT_FALSE(response->body_error);

    RawHttpServer slow_reader(
        [](const RecordedRequest&, Connection& connection) {
            connection.write(http_response(200, "OK", "stored"));
        },
        ReadPace{512 * 1024, milliseconds(200)});
    std::vector<uint8_t> body(8 * 1024 * 1024, 'y');
    Request upload = make("POST", slow_reader.base_url() + "/upload", {}, body);
    upload.stall_limit = milliseconds(1000);
    Clock::time_point all_sent;
    upload.on_upload_progress = [&](uint64_t sent, uint64_t total) {
        if (sent == total) {
            all_sent = Clock::now();
        }
    };
    start = Clock::now();
    auto uploaded = send(std::move(upload));
    std::cout << "slowly read upload: " << seconds_since(start) << " s, answer "
              << seconds_since(all_sent) << " s after the last byte\n";
    ASSERT_TRUE(uploaded) << uploaded.error();
    EXPECT_EQ(uploaded->text(), "stored");
    EXPECT_EQ(slow_reader.requests().at(0).body.size(), body.size());
}

}  // namespace

namespace {

TEST_F(HttpClient, FoldedHeaderLinesJoinWithOneBlank) {
    RawHttpServer server([](const RecordedRequest&) {
        return std::string(
            "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n"
            "x-blank-continuation: /a\r\n \t\r\n"
            "x-empty-first:\r\n b\r\n"
            "x-three: one\r\n  two  \r\n\tthree\r\n\r\n");
    });
    auto response = send(get(server.base_url() + "/"));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->first_header("x-blank-continuation"), "/a");
    EXPECT_EQ(response->first_header("x-empty-first"), "b");
    EXPECT_EQ(response->first_header("x-three"), "one two three");
}

// A request may refuse the redirects that would drop its method and body; those that
// keep both are still followed.
TEST_F(HttpClient, RedirectsIntoAGetCanBeRefused) {
    for (int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        RawHttpServer server([status](const RecordedRequest& request) {
            if (request.target == "/start") {
                return http_response(status, "Moved", "landing", "Location: /next\r\n");
            }
            return http_response(200, "OK", "done");
        });
        Request request = make("POST", server.base_url() + "/start", {}, bytes("payload"));
        request.follow_redirect_to_get = false;
        auto response = send(std::move(request));
        ASSERT_TRUE(response) << response.error();
        if (status <= 303) {
            EXPECT_EQ(response->status, status);
            EXPECT_TRUE(response->redirect_not_followed);
            EXPECT_EQ(response->url, server.base_url() + "/start");
            EXPECT_EQ(server.request_count(), 1u);
        } else {
            EXPECT_EQ(response->status, 200);
            EXPECT_FALSE(response->redirect_not_followed);
            ASSERT_EQ(server.request_count(), 2u);
            EXPECT_EQ(server.requests()[1].body, "payload");
        }
    }
}

// The server offers an endless body after each head and counts what it could write.
TEST_F(HttpClient, ErrorBodiesCanBeLeftUnread) {
    constexpr size_t kOffered = 64 * 1024 * 1024;
    const struct {
        std::string head;
        int status;
        bool read;
    } cases[] = {
        {"HTTP/1.1 404 Not Found\r\nx-a: b\r\n", 404, false},
        {"HTTP/1.1 500 Internal Server Error\r\ncontent-length: 999999999999\r\n", 500, false},
        {"HTTP/1.1 302 Found\r\nLocation: /ok\r\n", 200, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        std::atomic<size_t> written = 0;
        {
            RawHttpServer server([&](const RecordedRequest& request, Connection& connection) {
                if (request.target == "/ok") {
                    connection.write(http_response(200, "OK", "fine"));
                    return;
                }
                connection.write(c.head + "\r\n");
                const std::string chunk(64 * 1024, 'e');
                while (written < kOffered && connection.write(chunk)) {
                    written += chunk.size();
                }
            });
            Request request = get(server.base_url() + "/asset");
            request.read_error_body = false;
            auto response = send(std::move(request));
            ASSERT_TRUE(response) << response.error();
            EXPECT_EQ(response->status, c.status);
            EXPECT_FALSE(response->body_error);
            EXPECT_EQ(response->text(), c.read ? "fine" : "");
            if (c.status == 404) {
                EXPECT_EQ(response->first_header("x-a"), "b");
            }
        }
        // The client went away long before the offer ran out.
        EXPECT_LT(written, kOffered);
    }
}

// An error body is read only up to a size and for a while after its head, so an endless
// or stalled one ends the exchange with what came. Success bodies are read whole.
TEST_F(HttpClient, ErrorBodiesAreReadOnlyUpToTheirLimits) {
    constexpr size_t kOffered = 64 * 1024 * 1024;
    const std::string endless = "HTTP/1.1 500 Internal Server Error\r\n\r\n";
    const std::string stalled = "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 100\r\n\r\n";
    const struct {
        std::string name;
        std::string head;
        bool stall;  // the body stops after its first piece instead of going on for ever
        std::string first;
        int status;
        std::string body;
        bool cut;
    } cases[] = {
        {"endless error body", endless, false, "0123456789", 500, "0123456789aaaa", true},
        {"stalled error body", stalled, true, "stalled", 503, "stalled", true},
        {"short error body", "HTTP/1.1 404 Not Found\r\ncontent-length: 5\r\n\r\n", false, "short",
         404, "short", false},
        {"success body", "HTTP/1.1 200 OK\r\ncontent-length: 20\r\n\r\n", false,
         "01234567890123456789", 200, "01234567890123456789", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<size_t> written = 0;
        {
            RawHttpServer server([&](const RecordedRequest&, Connection& connection) {
                connection.write(c.head + c.first);
                if (c.stall) {
                    connection.pause(std::chrono::minutes(10));
                    return;
                }
                if (c.head != endless) {
                    return;
                }
                const std::string chunk(64 * 1024, 'a');
                while (written < kOffered && connection.write(chunk)) {
                    written += chunk.size();
                }
            });
            Request request = make("POST", server.base_url() + "/u", {}, bytes("payload"));
            request.error_body_limit = 14;
            request.error_body_wait = milliseconds(500);
            request.stall_limit = std::chrono::minutes(10);
            const auto start = Clock::now();
            auto response = send(std::move(request));
            std::cout << c.name << ": answered after " << seconds_since(start) << " s\n";
            ASSERT_TRUE(response) << response.error();
            EXPECT_EQ(response->status, c.status);
            EXPECT_FALSE(response->body_error);
            EXPECT_EQ(response->body_cut, c.cut);
            EXPECT_EQ(response->text(), c.body);
        }
        EXPECT_LT(written, kOffered);
    }
}

}  // namespace
