/*
 * Drives the upload command against an HTTP server started inside the test and checks both the
 * bytes that arrive and the text the caller gets back. A test builds the call's arguments as JSON,
 * upload passes them on with a matching window server, and outcome marks the result as "resolve:"
 * or "reject:" for comparison. The cases also fix the order of refusals: the server URL is bound
 * and compared before the data are bound, and the data are searched for the multipart delimiter
 * before anything is sent. Where a request must not go out, the server's request count is the
 * proof. Table tests mostly start a new server for each case, so that counts and recorded requests
 * belong to that case alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/args.h"
#include "core/multipart.h"
#include "lib/app.h"
#include "lib/pattern_records.h"
#include "support/multipart_body.h"
#include "support/raw_http_server.h"

namespace tarvish {
namespace {

using test::http_response;
using test::RawHttpServer;
using test::RecordedRequest;

// The text is not checked here, so tests can pass broken JSON through it.
CallArgs json_args(std::string text) {
    return CallArgs{CallArgs::Kind::Json, Payload(std::move(text)), 0};
}

// The byte vector becomes a JSON array of numbers, so {1, 2} is sent as [1,2]. dump() throws on a
// filename that is not valid UTF-8.
CallArgs upload_args(const std::string& server_url, const std::string& filename,
                     const std::vector<uint8_t>& data) {
    nlohmann::json args = {{"serverUrl", server_url}, {"filename", filename}, {"data", data}};
    return json_args(args.dump());
}

// The prefix keeps a success whose text happens to look like an error apart from a real failure.
std::string outcome(const Result<std::string>& result) {
    return result ? "resolve:" + *result : "reject:" + result.error();
}

std::string as_string(const std::vector<uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// An upload from a window opened with the server that the call names, so that the
// server-URL rule lets it through.
Result<std::string> upload(const CallArgs& args) {
    // Stays empty for a raw payload, broken JSON or a serverUrl that is not a string; those calls
    // are expected to fail while their arguments are bound.
    std::string server_url;
    if (args.kind == CallArgs::Kind::Json) {
        // With exceptions turned off, broken text gives a discarded value, for which is_object()
        // is false.
        auto json = nlohmann::json::parse(args.payload.view(), nullptr, false);
        if (json.is_object() && json.contains("serverUrl") && json["serverUrl"].is_string()) {
            server_url = json["serverUrl"].get<std::string>();
        }
    }
    return app::upload_file(args, server_url);
}

TEST(UploadFile, SendsTheExactMultipartBody) {
    // All 256 values, among them NUL, CR and LF, show that the data pass through as bytes and not
    // as text.
    std::vector<uint8_t> every_byte(256);
    for (size_t i = 0; i < every_byte.size(); ++i) {
        every_byte[i] = static_cast<uint8_t>(i);
    }
    struct Case {
        std::string filename;
        std::vector<uint8_t> data;
        std::string sent_name;
    };
    // In the filename only the double quote, CR and LF are escaped, as %22, %0D and %0A; other
    // characters go out as raw UTF-8. The last case shows why: an unescaped line break would end
    // the header and let the name add a Content-Type of its own. An empty name is still sent as
    // filename="" and empty data still make a complete part.
    const std::vector<Case> cases = {
        {"wise-transactions-1700000000000.csv",
         {'a', ',', 'b', '\r', '\n', '1', ',', '2'},
         "wise-transactions-1700000000000.csv"},
        {"all-bytes.bin", every_byte, "all-bytes.bin"},
        {"empty.csv", {}, "empty.csv"},
        {"", {'x'}, ""},
        {"Überweisungen 📄 \"ä\".csv", {'\n'}, "Überweisungen 📄 %22ä%22.csv"},
        {"a\"\r\nContent-Type: text/html\r\n\r\nb",
         {'x'},
         "a%22%0D%0AContent-Type: text/html%0D%0A%0D%0Ab"},
    };
    for (const auto& c : cases) {
        RawHttpServer server([](const RecordedRequest&) { return http_response(200, "OK", "ok"); });
        auto result =
            upload(upload_args(server.base_url(), c.filename, c.data));
        EXPECT_EQ(outcome(result), "resolve:ok");
        // Must end the test on failure, since the next line indexes the first request.
        ASSERT_EQ(server.request_count(), 1u);
        const RecordedRequest request = server.requests()[0];
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/upload");
        // A delimiter line is "--" plus the boundary, and the boundary itself starts with four
        // dashes, which makes six. The line break before the closing delimiter belongs to the
        // delimiter and not to the data.
        const std::string expected_body =
            "------tarvish-upload-boundary\r\n"
            "Content-Disposition: form-data; name=\"files\"; filename=\"" +
            c.sent_name +
            "\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" +
            as_string(c.data) + "\r\n------tarvish-upload-boundary--\r\n";
        EXPECT_EQ(request.body, expected_body) << c.filename;
        // The fixed text is 31 bytes of opening delimiter, 59 of disposition header without the
        // name, 42 of content type with the blank line, and 35 of closing delimiter, 167 in all.
        // For "empty.csv" with no data that gives 167 + 9 + 0 = 176.
        EXPECT_EQ(request.body.size(), 167 + c.sent_name.size() + c.data.size());
        EXPECT_EQ(as_string(multipart::build_body(c.filename, c.data)), expected_body);
        ASSERT_NE(request.header("content-type"), nullptr);
        EXPECT_EQ(*request.header("content-type"),
                  "multipart/form-data; boundary=----tarvish-upload-boundary");
        ASSERT_NE(request.header("content-length"), nullptr);
        EXPECT_EQ(*request.header("content-length"), std::to_string(expected_body.size()));
        // The body length is known in advance, so it must be announced by content-length and not
        // sent in chunks. An Expect header would have the client wait for an interim answer before
        // sending the body.
        EXPECT_EQ(request.header("transfer-encoding"), nullptr);
        EXPECT_EQ(request.header("expect"), nullptr);
        // A lookup by name would not reveal a second content-type header, so the whole list is
        // counted. Names are folded first because header names ignore case, and the cast to
        // unsigned char is needed because std::tolower is undefined for negative values.
        int content_types = 0;
        for (const auto& [name, value] : request.headers) {
            std::string lower = name;
            for (char& ch : lower) {
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            }
            content_types += lower == "content-type" ? 1 : 0;
        }
        EXPECT_EQ(content_types, 1);
    }
}

TEST(UploadFile, AppendsUploadToTheServerUrlAsText) {
    struct Case {
        std::string suffix;
        std::string target;
    };
    // The path is joined as plain text, without URL rules: a trailing slash is doubled, and after
    // a query string "/upload" becomes part of the query value instead of the path.
    const std::vector<Case> cases = {
        {"", "/upload"},
        {"/", "//upload"},
        {"/base", "/base/upload"},
        {"/base?token=1", "/base?token=1/upload"},
    };
    for (const auto& c : cases) {
        RawHttpServer server([](const RecordedRequest&) { return http_response(200, "OK"); });
        auto result =
            upload(upload_args(server.base_url() + c.suffix, "f", {1}));
        EXPECT_EQ(outcome(result), "resolve:");
        ASSERT_EQ(server.request_count(), 1u);
        EXPECT_EQ(server.requests()[0].target, c.target);
    }
}

TEST(UploadFile, SettlesByTheAnswersStatus) {
    struct Case {
        std::string answer;
        std::string expected;
    };
    const std::string html = "<html><body><h1>Not here</h1>\n</body></html>";
    // Statuses 200 to 299 resolve with the body and the others here reject. The rejection names
    // the standard phrase for the code, not the server's own, so "404 Nope" reads "404 Not Found",
    // and 599 has no standard phrase. Bytes that are not UTF-8 become U+FFFD, with the cut-off
    // pair e2 82 giving a single one. The literal is split after \xff because the following 'b'
    // would otherwise be read as a further hex digit. An error body that ends before its announced
    // length is left out of the message.
    const std::vector<Case> cases = {
        {http_response(200, "OK", "stored 1 file"), "resolve:stored 1 file"},
        {"HTTP/1.1 204 No Content\r\n\r\n", "resolve:"},
        {http_response(200, "OK", ""), "resolve:"},
        {http_response(203, "Whatever", "x"), "resolve:x"},
        {http_response(299, "Odd", "edge"), "resolve:edge"},
        {http_response(200, "OK",
                       "a\xff"
                       "b\xe2\x82"),
         "resolve:a\uFFFDb\uFFFD"},
        {http_response(300, "Multiple Choices", "choose"),
         "reject:Upload failed (300 Multiple Choices): choose"},
        {http_response(404, "Nope", html, "content-type: text/html\r\n"),
         "reject:Upload failed (404 Not Found): " + html},
        {http_response(413, "Too Big", "limit"),
         "reject:Upload failed (413 Payload Too Large): limit"},
        {http_response(418, "Teapot", ""), "reject:Upload failed (418 I'm a teapot): "},
        {http_response(599, "Custom", "x"), "reject:Upload failed (599 <unknown status code>): x"},
        {"HTTP/1.1 500 Oops\r\ncontent-length: 100\r\n\r\npartial",
         "reject:Upload failed (500 Internal Server Error): "},
    };
    for (const auto& c : cases) {
        RawHttpServer server([&](const RecordedRequest&) { return c.answer; });
        auto result = upload(upload_args(server.base_url(), "f.csv", {1, 2}));
        EXPECT_EQ(outcome(result), c.expected) << c.answer.substr(0, 40);
    }
}

// A server that answers an error and then sends its body without end, or stops sending
// it, still settles the call promptly with the status and the first part of the body.
TEST(UploadFile, ErrorBodiesThatNeverEndSettleWithTheirFirstPart) {
    // A character cut in two at the end of what is read is left out.
    std::string endless_text = "x";
    // The leading "x" puts each two-byte character at an odd offset, so a cut at 65,536 bytes
    // falls in the middle of one. The loop stops at 65,537 bytes, and the resize leaves 65,535:
    // the "x" and 32,767 whole characters.
    while (endless_text.size() < 64 * 1024) {
        endless_text += "\u00e9";
    }
    endless_text.resize(64 * 1024 - 1);
    const struct {
        std::string name;
        bool stall;
        std::string expected;
    } cases[] = {
        {"endless", false,
         "reject:Upload failed (500 Internal Server Error): " + endless_text + "\u2026"},
        {"stalled", true, "reject:Upload failed (500 Internal Server Error): stalled: \u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Atomic because the handler runs while the test thread waits in the upload. It is
        // declared outside the inner block so that it outlives the server, which is destroyed
        // before the value is read.
        std::atomic<bool> stopped = false;  // the endless writer saw the client go
        {
            RawHttpServer server([&](const RecordedRequest&, test::Connection& connection) {
                if (c.stall) {
                    connection.write("HTTP/1.1 500 Oops\r\ncontent-length: 1000\r\n\r\nstalled: ");
                    // 1000 bytes were announced and only "stalled: " was sent, so the client has
                    // to give up waiting by itself.
                    connection.pause(std::chrono::minutes(10));
                    return;
                }
                // Without a content-length the body lasts until the connection closes. This first
                // chunk holds 200,001 body bytes, so all of the expected text comes from it.
                std::string chunk = "HTTP/1.1 500 Oops\r\n\r\nx";
                for (int i = 0; i < 100'000; ++i) {
                    chunk += "\u00e9";
                }
                // Bounded, so that a client that reads it all fails the test instead of
                // hanging it.
                bool open = true;
                for (int sent = 0; sent < 1000 && open; ++sent) {
                    open = connection.write(chunk);
                    chunk = std::string(200'000, 'e');
                }
                // A failed write means that the client closed the connection instead of reading
                // on.
                stopped = !open;
            });
            EXPECT_EQ(outcome(upload(upload_args(server.base_url(), "f.csv", {1, 2}))), c.expected);
        }
        // The stalled handler returns before it sets the flag, so there it must still be false.
        EXPECT_EQ(stopped, !c.stall);
    }
}

TEST(UploadFile, ReportsSendFailuresInOneLine) {
    RawHttpServer server(
        [](const RecordedRequest&) { return std::string(test::kResetConnection); });
    EXPECT_EQ(
        outcome(upload(upload_args(server.base_url(), "f", {1}))),
        "reject:Upload failed: error sending request for url (" + server.base_url() + "/upload)");

    struct Case {
        std::string server_url;
        std::string expected;
    };
    // In the first three cases adding "/upload" gives no parseable URL, so the message has none to
    // name. The ftp address does parse and is therefore shown, with "/upload" already added.
    const std::vector<Case> cases = {
        {"", "reject:Upload failed: builder error"},
        {"http://[", "reject:Upload failed: builder error"},
        {"not a url", "reject:Upload failed: builder error"},
        {"ftp://127.0.0.1:1",
         "reject:Upload failed: builder error for url (ftp://127.0.0.1:1/upload)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(upload(upload_args(c.server_url, "f", {1}))),
                  c.expected);
    }
}

// A redirect that keeps the method repeats the upload; one that would turn it into a
// GET fails, and nothing goes to the landing page.
TEST(UploadFile, FollowsOnlyRedirectsThatKeepTheUpload) {
    // Clients commonly turn a POST into a GET on 301, 302 and 303, which would lose the file,
    // while 307 and 308 require the method and body to be kept.
    const struct {
        int status;
        std::string expected;
    } cases[] = {
        {301, "reject:Upload failed (301 Moved Permanently): the server redirected the upload"},
        {302, "reject:Upload failed (302 Found): the server redirected the upload"},
        {303, "reject:Upload failed (303 See Other): the server redirected the upload"},
        {307, "resolve:arrived"},
        {308, "resolve:arrived"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        RawHttpServer server([&](const RecordedRequest& request) {
            if (request.target == "/upload") {
                return http_response(c.status, "Moved", "moved", "location: /final\r\n");
            }
            return http_response(200, "OK", "arrived");
        });
        // The zero and 255 bytes would show a repeated body that had been handled as text.
        const std::vector<uint8_t> data = {'c', 's', 'v', 0, 255};
        auto result = upload(upload_args(server.base_url(), "r.csv", data));
        EXPECT_EQ(outcome(result), c.expected);
        const auto requests = server.requests();
        // Only the first request may have arrived: the redirect target must not be contacted at
        // all.
        if (c.status <= 303) {
            EXPECT_EQ(requests.size(), 1u);
            continue;
        }
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].target, "/final");
        EXPECT_EQ(requests[1].method, "POST");
        EXPECT_EQ(requests[1].body, requests[0].body);
        EXPECT_EQ(requests[1].body, as_string(multipart::build_body("r.csv", data)));
        ASSERT_NE(requests[1].header("content-type"), nullptr);
        EXPECT_EQ(*requests[1].header("content-type"), std::string(multipart::kContentType));
    }
}

// The server would see the part end early and store a cut file.
TEST(UploadFile, RefusesDataHoldingTheDelimiterBeforeAnyRequest) {
    // The boundary is a fixed string, so a clash with the data cannot be avoided by choosing
    // another one, and the upload is refused instead.
    RawHttpServer server([](const RecordedRequest&) { return http_response(200, "OK", "ok"); });
    const std::string text = "a,b\r\n------tarvish-upload-boundary--\r\nmore";
    const std::vector<uint8_t> data(text.begin(), text.end());
    EXPECT_EQ(outcome(upload(upload_args(server.base_url(), "f.csv", data))),
              "reject:Upload failed: the file contains the multipart boundary");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(UploadFile, SendsOnlyToTheServerTheWindowWasOpenedWith) {
    RawHttpServer server([](const RecordedRequest&) { return http_response(200, "OK", "ok"); });
    const std::string window_server = server.base_url();
    const std::string refused =
        "reject:Upload failed: server URL does not match the one this window was opened with";
    // The comparison is on the exact text, so even a trailing slash on the same server is refused.
    EXPECT_EQ(outcome(app::upload_file(upload_args(server.base_url() + "/", "f", {1}),
                                       window_server)),
              refused);
    EXPECT_EQ(outcome(app::upload_file(upload_args("http://127.0.0.2:1", "f", {1}),
                                       window_server)),
              refused);
    // Compared before the data are bound: bad data behind a foreign server is not read.
    EXPECT_EQ(outcome(app::upload_file(
                  json_args(R"({"serverUrl":"http://127.0.0.2:1","filename":"f","data":[256]})"),
                  window_server)),
              refused);
    EXPECT_EQ(server.request_count(), 0u);

    // The same server accepts the matching URL, which shows that the refusals above came from the
    // comparison and not from an unreachable server.
    EXPECT_EQ(outcome(app::upload_file(upload_args(server.base_url(), "f", {1}), window_server)),
              "resolve:ok");
    EXPECT_EQ(server.request_count(), 1u);
}

// Arguments are bound serverUrl, filename, data; the first failure is the answer and no
// request goes out.
TEST(UploadFile, RefusesBadArgumentsBeforeAnyRequest) {
    // One server serves all the cases, so a single count after the loop covers them together.
    RawHttpServer server([](const RecordedRequest&) { return http_response(200, "OK", "ok"); });
    const std::string url = server.base_url();
    // An unfinished JSON object with a valid URL and filename; each case adds its data member and,
    // unless it tests broken text, the closing brace.
    const std::string head = R"({"serverUrl":")" + url + R"(","filename":"f",)";
    const std::string args = "reject:invalid args `";
    struct Case {
        std::string json;
        std::string expected;  // a prefix when it ends in "malformed JSON: "
    };
    // The first two cases hold two faults each and must report the earlier argument. Broken JSON
    // is reported under serverUrl even when the fault lies in the data, because that is the first
    // argument to be bound. A number written as 1e2 counts as floating point although its value is
    // whole and would fit in a byte.
    const std::vector<Case> cases = {
        {R"({"data":[256]})",
         args + "serverUrl` for command `upload_file`: command upload_file missing required key "
                "serverUrl"},
        {R"({"serverUrl":5,"filename":7})",
         args + "serverUrl` for command `upload_file`: invalid type: integer `5`, expected a "
                "string"},
        {R"({"serverUrl":"u","filename":null,"data":"x"})",
         args + "filename` for command `upload_file`: invalid type: null, expected a string"},
        {R"({"serverUrl":"u","filename":"f"})",
         args + "data` for command `upload_file`: command upload_file missing required key data"},
        {head + R"("data":[1,2,256]})",
         args + "data` for command `upload_file`: invalid value: integer `256`, expected u8"},
        {head + R"("data":[-1]})",
         args + "data` for command `upload_file`: invalid value: integer `-1`, expected u8"},
        {head + R"("data":[1e2]})",
         args + "data` for command `upload_file`: invalid type: floating point `100.0`, expected "
                "u8"},
        {head + R"("data":{"length":0}})",
         args + "data` for command `upload_file`: invalid type: map, expected a sequence"},
        {head + R"("data":[1,2,3)",
         args + "serverUrl` for command `upload_file`: malformed JSON: "},
        {head + R"("data":[007]})",
         args + "serverUrl` for command `upload_file`: malformed JSON: "},
        {head + R"("data":)" + std::string(5000, '[') + "]}",
         args + "serverUrl` for command `upload_file`: malformed JSON: "},
        {head + R"("data":[1,2,)" + std::string(100'000, 'x') + "]}",
         args + "serverUrl` for command `upload_file`: malformed JSON: "},
    };
    for (const auto& c : cases) {
        const std::string result = outcome(upload(json_args(c.json)));
        // Only the start is compared, since the parser's own description of the fault follows it.
        if (c.expected.ends_with("malformed JSON: ")) {
            EXPECT_EQ(result.rfind(c.expected, 0), 0u) << result;
        } else {
            EXPECT_EQ(result, c.expected);
        }
    }
    CallArgs raw{CallArgs::Kind::RawBytes, Payload(std::string("abc")), 0};
    EXPECT_EQ(outcome(upload(raw)),
              args +
                  "serverUrl` for command `upload_file`: command upload_file expected a value "
                  "for key serverUrl but the IPC call used a bytes payload");
    EXPECT_EQ(server.request_count(), 0u);

    // Members with other keys are ignored.
    EXPECT_EQ(outcome(upload(json_args(head + R"("data":[65],"extra":{"x":[1.5]}})"))),
              "resolve:ok");
    // Exactly one request, made by the accepted call just above.
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].body,
              as_string(multipart::build_body("f", std::vector<uint8_t>{65})));
}

}  // namespace
}  // namespace tarvish
