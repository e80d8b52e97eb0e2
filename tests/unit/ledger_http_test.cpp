// The ledger's HTTP side on the built server, with its ledger in SQLite and in a
// throwaway PostgreSQL cluster: who may read it, the forms' protection against other
// sites, escaping, the run actions and the exports' routes. Requests are raw bytes on
// 127.0.0.1 so that every header is the test's own.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app_routes.h"
#include "core/base64.h"
#include "core/multipart.h"
#include "ledger_routes.h"
#include "route_table.h"
#include "routes.h"
#include "support/multipart_body.h"
#include "support/pg_cluster.h"
#include "support/server_process.h"

namespace {

using nlohmann::json;
using tarvish::test::kServerBinary;
using tarvish::test::run_server;
using tarvish::test::ServerProcess;

constexpr std::string_view kToken = "a-token-of-32-characters-exactly";

struct Answer {
    int status = 0;
    std::string head;
    std::string body;

    // The first value of a header (case-insensitive name), or "".
    std::string header(std::string_view name) const {
        const std::regex pattern("\r\n" + std::string(name) + ":[ \t]*([^\r]*)", std::regex::icase);
        std::smatch match;
        return std::regex_search(head, match, pattern) ? match[1].str() : "";
    }
};

std::string dechunk(std::string_view body) {
    std::string out;
    while (!body.empty()) {
        const size_t end = body.find("\r\n");
        const size_t size = std::stoul(std::string(body.substr(0, end)), nullptr, 16);
        if (size == 0) {
            break;
        }
        out += body.substr(end + 2, size);
        body.remove_prefix(end + 2 + size + 2);
    }
    return out;
}

// A connection to the server on 127.0.0.1, or -1. A small `receive_buffer` makes the
// server's sending wait for a slow reader soon.
int connect_loopback(uint16_t port, int receive_buffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

Answer split_answer(const std::string& raw) {
    Answer answer;
    const size_t split = raw.find("\r\n\r\n");
    if (!raw.starts_with("HTTP/1.1 ") || split == std::string::npos) {
        return answer;
    }
    answer.status = std::stoi(raw.substr(9, 3));
    answer.head = raw.substr(0, split + 2);
    answer.body = raw.substr(split + 4);
    return answer;
}

// One request on a new connection; `headers` are whole lines without CRLF. A Host line
// naming 127.0.0.1 is added unless the test gives its own.
Answer exchange(uint16_t port, std::string_view method, std::string_view target,
                std::vector<std::string> headers = {}, std::string_view body = {}) {
    std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    bool has_host = false;
    for (const auto& line : headers) {
        has_host = has_host || line.starts_with("Host:");
        request += line + "\r\n";
    }
    if (!has_host) {
        request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    }
    request += "Connection: close\r\n";
    if (!body.empty() || method == "POST") {
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n" + std::string(body);

    const int fd = connect_loopback(port);
    if (fd < 0) {
        return {};
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string raw;
    char buffer[65536];
    ssize_t got = 0;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        raw.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    Answer answer = split_answer(raw);
    if (answer.header("Transfer-Encoding") == "chunked") {
        answer.body = dechunk(answer.body);
    }
    return answer;
}

// Waits until the ledger has read every upload it has answered: the Runs list shows none
// still being read.
void wait_until_read(uint16_t port) {
    for (int i = 0; i < 3000; ++i) {
        if (exchange(port, "GET", "/runs").body.find("Reading\xE2\x80\xA6") == std::string::npos) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Uploads a file as the application does (one "files" part), and waits until the ledger
// has read what it stored.
int upload(uint16_t port, std::string_view filename, std::string_view data,
           std::vector<std::string> headers = {}) {
    const auto body =
        tarvish::multipart::build_body(filename, std::vector<uint8_t>(data.begin(), data.end()));
    headers.push_back("Content-Type: " + std::string(tarvish::multipart::kContentType));
    const int status =
        exchange(port, "POST", "/upload", headers,
                 std::string_view(reinterpret_cast<const char*>(body.data()), body.size()))
            .status;
    if (status == 200) {
        wait_until_read(port);
    }
    return status;
}

std::string basic(std::string_view user, std::string_view password) {
    const std::string text = std::string(user) + ":" + std::string(password);
    return "Authorization: Basic " +
           tarvish::base64_encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The anti-forgery token of the first form on a page.
std::string form_token(const std::string& html) {
    std::smatch match;
    const std::regex pattern("name=\"csrf\" value=\"([0-9a-f]+)\"");
    return std::regex_search(html, match, pattern) ? match[1].str() : "";
}

// A statement with an awkward description that must never reach a page unescaped.
constexpr std::string_view kStatement =
    "TransferWise ID,Date,Amount,Currency,Description,Running Balance,Total fees\r\n"
    "TRANSFER-1,2024-01-05,-12.50,EUR,\"<script>alert(1)</script> & "
    "\"\"Caf\xC3\xA9\"\"\",87.50,0.00\r\n"
    "TRANSFER-2,2024-01-03,100.00,EUR,Salary,100.00,0.00\r\n"
    "TRANSFER-3,2024-01-04,-3.00,USD,Coffee,-3.00,0.00\r\n";

constexpr std::string_view kReport = R"json({
  "provider": "wise", "startedAt": "2024-01-05T10:00:00Z", "url": "https://wise.example/home",
  "steps": [{"t": 1000, "name": "download_start", "detail": "Injecting"},
            {"t": 1500, "name": "open_<statements>", "detail": "Statements page"},
            {"t": 3000, "name": "diagnostics_upload", "detail": "Uploading"}],
  "errors": [{"t": 2000, "name": "download_script_error", "error": "Error: no <button>",
              "stack": "at x (download.js:1)"}],
  "navigations": [{"t": 1200, "type": "pushState", "url": "/statements?a=1&b=2"}]
})json";

// The PostgreSQL cluster of the test run (or of this process, run by hand), reached on
// first use; each test makes a database of its own in it.
tarvish::test::PgCluster* cluster() {
    static auto started = tarvish::test::PgCluster::shared();
    return started ? started->get() : nullptr;
}

// Each test runs against both back ends; `args` adds the back end's own arguments.
class LedgerHttp : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() != "postgresql") {
            return;
        }
        auto* pg = cluster();
        ASSERT_NE(pg, nullptr) << "PostgreSQL did not start: "
                               << tarvish::test::PgCluster::shared().error();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("h_") + info->name();
        for (char& c : name) {
            c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c))
                                                            : '_';
        }
        auto database = pg->create_database(name);
        ASSERT_TRUE(database) << database.error();
        m_database = {"--database", *database};
    }

    std::vector<std::string> args(std::vector<std::string> more = {}) const {
        more.insert(more.end(), m_database.begin(), m_database.end());
        return more;
    }

    std::vector<std::string> m_database;
};

TEST_P(LedgerHttp, LoopbackLedgerAnswersThisMachineWithoutCredentials) {
    ServerProcess server(args());
    ASSERT_EQ(upload(server.port(), "wise-transactions-1704448800000.csv", kStatement), 200);
    // The ledger is where the back end keeps it, and only there.
    EXPECT_EQ(std::filesystem::exists(server.data_dir() / ".ledger.sqlite3"),
              GetParam() == "sqlite");

    const Answer page = exchange(server.port(), "GET", "/");
    ASSERT_EQ(page.status, 200) << page.head << page.body;
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.header("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
    EXPECT_NE(page.body.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;Caf\xC3\xA9&quot;"),
              std::string::npos)
        << page.body;
    EXPECT_EQ(page.body.find("<script>alert"), std::string::npos);
    EXPECT_NE(page.body.find("Salary"), std::string::npos);

    // A foreign name that points at this machine does not reach the ledger.
    for (const char* path : {"/", "/runs", "/ledger.csv", "/api/transactions"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(exchange(server.port(), "GET", path, {"Host: attacker.example:80"}).status, 403);
        EXPECT_EQ(exchange(server.port(), "GET", path, {"Host: localhost:1"}).status, 200);
        EXPECT_EQ(exchange(server.port(), "GET", path, {"Host: [::1]:1"}).status, 200);
    }

    // Filters, as the page's form sends them, apply to the page and the exports alike.
    const Answer usd = exchange(server.port(), "GET", "/?currency=usd");
    EXPECT_NE(usd.body.find("Coffee"), std::string::npos);
    EXPECT_EQ(usd.body.find("Salary"), std::string::npos);
    const Answer csv = exchange(server.port(), "GET", "/ledger.csv?from=2024-01-04&to=2024-01-05");
    EXPECT_EQ(csv.status, 200);
    EXPECT_EQ(csv.header("Content-Disposition"), "attachment; filename=\"ledger.csv\"");
    EXPECT_NE(csv.body.find("Coffee"), std::string::npos);
    EXPECT_EQ(csv.body.find("Salary"), std::string::npos);
    const Answer api = exchange(server.port(), "GET", "/api/transactions?q=salary&limit=1");
    ASSERT_EQ(api.status, 200) << api.body;
    EXPECT_EQ(json::parse(api.body)["total"], 1);
    for (const char* bad : {"/?from=2024-1-1", "/?page=0", "/api/transactions?limit=5000",
                            "/ledger.ofx?currency=E%22UR"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(exchange(server.port(), "GET", bad).status, 400);
    }
}

TEST_P(LedgerHttp, TheTokenGuardsEveryPageExportAndApiWhoeverCalls) {
    ServerProcess server(args({"--token-file", "{root}/token"}),
                         {{"token", std::string(kToken) + "\n"}});
    ASSERT_EQ(upload(server.port(), "wise-transactions-1704448800000.csv", kStatement), 200);

    for (const char* path : {"/", "/runs", "/runs/1", "/?q=x"}) {
        SCOPED_TRACE(path);
        const Answer refused = exchange(server.port(), "GET", path);
        EXPECT_EQ(refused.status, 303);
        EXPECT_TRUE(refused.header("Location").starts_with("/login?next=%2F"));
        EXPECT_EQ(exchange(server.port(), "GET", path, {basic("", kToken)}).status, 200);
    }
    for (const char* path :
         {"/ledger.csv", "/ledger.journal", "/ledger.ofx", "/api/transactions"}) {
        SCOPED_TRACE(path);
        const Answer refused = exchange(server.port(), "GET", path);
        EXPECT_EQ(refused.status, 401);
        EXPECT_TRUE(refused.header("WWW-Authenticate").starts_with("Basic realm="));
        EXPECT_EQ(refused.body.find("Salary"), std::string::npos);
        EXPECT_EQ(exchange(server.port(), "GET", path, {basic("x", "not-the-token")}).status, 401);
        EXPECT_EQ(exchange(server.port(), "GET", path, {basic("anyone", kToken)}).status, 200);
        // Another Host does not change who may read: the token decides.
        EXPECT_EQ(exchange(server.port(), "GET", path, {basic("", kToken), "Host: ledger.example"})
                      .status,
                  200);
    }

    // The login form: its own token, the site's origin, then an HttpOnly SameSite cookie.
    const Answer login_page = exchange(server.port(), "GET", "/login?next=%2Fruns");
    ASSERT_EQ(login_page.status, 200);
    const std::string csrf = form_token(login_page.body);
    ASSERT_FALSE(csrf.empty()) << login_page.body;
    const std::string form = "application/x-www-form-urlencoded";
    const std::string good = "csrf=" + csrf + "&next=%2Fruns&token=" + std::string(kToken);
    EXPECT_EQ(exchange(server.port(), "POST", "/login", {"Content-Type: " + form},
                       "next=%2Fruns&token=" + std::string(kToken))
                  .status,
              403);
    EXPECT_EQ(exchange(server.port(), "POST", "/login",
                       {"Content-Type: " + form, "Origin: https://attacker.example"}, good)
                  .status,
              403);
    EXPECT_EQ(exchange(server.port(), "POST", "/login", {"Content-Type: " + form},
                       "csrf=" + csrf + "&token=wrong-token-wrong-token")
                  .status,
              401);
    const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(server.port());
    const Answer logged_in =
        exchange(server.port(), "POST", "/login", {"Content-Type: " + form, origin}, good);
    ASSERT_EQ(logged_in.status, 303) << logged_in.body;
    EXPECT_EQ(logged_in.header("Location"), "/runs");
    const std::string set_cookie = logged_in.header("Set-Cookie");
    EXPECT_NE(set_cookie.find("; HttpOnly"), std::string::npos) << set_cookie;
    EXPECT_NE(set_cookie.find("; SameSite=Strict"), std::string::npos) << set_cookie;
    const std::string cookie = "Cookie: " + set_cookie.substr(0, set_cookie.find(';'));
    const Answer runs = exchange(server.port(), "GET", "/runs", {cookie});
    ASSERT_EQ(runs.status, 200);
    EXPECT_EQ(exchange(server.port(), "GET", "/ledger.csv", {cookie}).status, 200);

    // Logging out ends the session.
    EXPECT_EQ(exchange(server.port(), "POST", "/logout", {"Content-Type: " + form, cookie},
                       "csrf=" + form_token(runs.body))
                  .status,
              303);
    EXPECT_EQ(exchange(server.port(), "GET", "/ledger.csv", {cookie}).status, 401);
}

// Form and session tokens come from the kernel's random source; when it fails, the
// server starts no ledger that would hand out guessable ones.
TEST(LedgerSecrets, NoRandomSourceNoServer) {
    char pattern[] = "/tmp/tarvish-no-random-XXXXXX";
    const std::string root = ::mkdtemp(pattern);
    const auto [status, output] = run_server(
        "--listen 127.0.0.1:0 --data-dir " + root + " --assets-dir " + root + " --key " +
            std::string(TARVISH_FIXTURES_DIR) + "/keys/test-asset-key.pem",
        "LD_PRELOAD=" TARVISH_NO_RANDOM_LIBRARY " ASAN_OPTIONS=verify_asan_link_order=0");
    std::filesystem::remove_all(root);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(
        output.starts_with("tarvish-upload-server: cannot make a form secret: the "
                           "system's random source failed"))
        << output;
    EXPECT_EQ(output.find("listening on"), std::string::npos) << output;
}

TEST_P(LedgerHttp, AnAddressBeyondThisMachineNeedsTheToken) {
    const std::string common = "--data-dir /tmp --assets-dir /tmp --key " +
                               std::string(TARVISH_FIXTURES_DIR) + "/keys/test-asset-key.pem";
    const auto [status, output] = run_server("--listen 0.0.0.0:0 " + common);
    EXPECT_EQ(status, 2);
    EXPECT_TRUE(
        output.starts_with("tarvish-upload-server: --token-file is required when "
                           "listening on 0.0.0.0"))
        << output;

    // Uploads write into the ledger, so they need credentials there as well.
    const auto [upload_status, upload_output] =
        run_server("--listen 0.0.0.0:0 --token-file " + std::string(TARVISH_FIXTURES_DIR) +
                   "/keys/test-asset-key.pem " + common);
    EXPECT_EQ(upload_status, 2);
    EXPECT_TRUE(
        upload_output.starts_with("tarvish-upload-server: --upload-credentials-file is required "
                                  "when listening on 0.0.0.0"))
        << upload_output;

    // With both it starts, and a caller on this machine needs the token too.
    ServerProcess server(
        args({"--listen", "0.0.0.0:0", "--token-file", "{root}/token", "--upload-credentials-file",
              "{root}/uploader"}),
        {{"token", std::string(kToken)}, {"uploader", "uploader:" + std::string(kToken)}});
    EXPECT_EQ(exchange(server.port(), "GET", "/api/transactions").status, 401);
    EXPECT_EQ(exchange(server.port(), "GET", "/api/transactions", {basic("", kToken)}).status, 200);
    // With credentials the upload may name the server by any name.
    EXPECT_EQ(upload(server.port(), "wise-transactions-1704448800000.csv", kStatement,
                     {"Host: upload.example.org"}),
              401);
    EXPECT_EQ(upload(server.port(), "wise-transactions-1704448800000.csv", kStatement,
                     {"Host: upload.example.org", basic("uploader", kToken)}),
              200);
}

// What a browser says about a request decides whether another site sent it; the
// application's own upload says nothing and lands. Nothing of a refused upload is kept.
TEST(LedgerUploads, ABrowsersUploadFromAnotherSiteIsRefused) {
    ServerProcess server;
    const std::string own = "127.0.0.1:" + std::to_string(server.port());
    struct Case {
        std::vector<std::string> headers;
        int status;
    };
    const std::vector<Case> cases = {
        {{}, 200},
        {{"Sec-Fetch-Site: none"}, 200},
        {{"Sec-Fetch-Site: same-origin", "Origin: http://" + own}, 200},
        {{"Host: localhost:" + std::to_string(server.port()),
          "Origin: http://localhost:" + std::to_string(server.port())},
         200},
        {{"Sec-Fetch-Site: cross-site"}, 403},
        {{"Sec-Fetch-Site: same-site"}, 403},
        {{"Origin: http://evil.example"}, 403},
        {{"Origin: null"}, 403},
        {{"Origin: https://" + own}, 403},
        {{"Origin: http://" + own + ".evil.example"}, 403},
        {{"Host: evil.example"}, 403},
        {{"Host: evil.example", "Origin: http://evil.example", "Sec-Fetch-Site: cross-site"}, 403},
        {{"Sec-Fetch-Site: same-origin", "Origin: http://" + own, "Host: evil.example"}, 403},
    };
    int kept = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string headers;
        for (const auto& line : cases[i].headers) {
            headers += line + "; ";
        }
        SCOPED_TRACE(headers);
        const std::string name = "x-transactions-17000000000" + std::to_string(10 + i) + ".csv";
        const std::string file = "Date,Amount,Currency,Description\n2024-01-01,1.00,EUR,case " +
                                 std::to_string(i) + "\n";
        EXPECT_EQ(upload(server.port(), name, file, cases[i].headers), cases[i].status);
        kept += cases[i].status == 200 ? 1 : 0;
    }
    const Answer api = exchange(server.port(), "GET", "/api/transactions");
    ASSERT_EQ(api.status, 200) << api.body;
    EXPECT_EQ(json::parse(api.body)["total"], kept);
    EXPECT_EQ(server.data_entries().size(), static_cast<size_t>(2 * kept));
}

TEST_P(LedgerHttp, RunActionsNeedTheFormTokenAndShowTheReportTimeline) {
    ServerProcess server(args());
    ASSERT_EQ(upload(server.port(), "wise-transactions-1704448800000.csv", kStatement), 200);
    ASSERT_EQ(upload(server.port(), "scrape-diagnostics-wise-1704448801000.json", kReport), 200);
    const auto total = [&] {
        return json::parse(exchange(server.port(), "GET", "/api/transactions").body)["total"];
    };
    ASSERT_EQ(total(), 3);

    const Answer runs = exchange(server.port(), "GET", "/runs");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(runs.body, match, std::regex("href=\"/runs/([0-9]+)\"")))
        << runs.body;
    const std::string run = "/runs/" + match[1].str();
    const Answer detail = exchange(server.port(), "GET", run);
    ASSERT_EQ(detail.status, 200);
    // The timeline in time order, the step before the first error marked, all escaped.
    const std::string& html = detail.body;
    const size_t failed = html.find("<li class=\"step failed\">");
    ASSERT_NE(failed, std::string::npos) << html;
    EXPECT_LT(html.find("download_start"), html.find("pushState"));
    EXPECT_LT(html.find("pushState"), failed);
    EXPECT_NE(html.find("open_&lt;statements&gt;", failed), std::string::npos);
    EXPECT_LT(failed, html.find("<li class=\"error\">"));
    EXPECT_NE(html.find("Error: no &lt;button&gt;"), std::string::npos);
    EXPECT_NE(html.find("/statements?a=1&amp;b=2"), std::string::npos);

    const std::string csrf = form_token(html);
    ASSERT_FALSE(csrf.empty());
    const std::string form = "Content-Type: application/x-www-form-urlencoded";
    for (const auto& [headers, body] :
         std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{form}, ""},
             {{form}, "csrf=0123"},
             {{form, "Origin: https://attacker.example"}, "csrf=" + csrf},
             {{form, "Sec-Fetch-Site: cross-site"}, "csrf=" + csrf},
             {{form, "Origin: null"}, "csrf=" + csrf},
         }) {
        SCOPED_TRACE(body);
        EXPECT_EQ(exchange(server.port(), "POST", run + "/remove", headers, body).status, 403);
    }
    EXPECT_EQ(total(), 3);
    const Answer removed = exchange(server.port(), "POST", run + "/remove",
                                    {form, "Sec-Fetch-Site: same-origin"}, "csrf=" + csrf);
    EXPECT_EQ(removed.status, 303);
    EXPECT_EQ(removed.header("Location"), run + "?done=remove");
    EXPECT_EQ(total(), 0);
    EXPECT_EQ(exchange(server.port(), "POST", run + "/reingest", {form}, "csrf=" + csrf).status,
              303);
    EXPECT_EQ(total(), 3);
    EXPECT_EQ(exchange(server.port(), "POST", "/runs/999999/remove", {form}, "csrf=" + csrf).status,
              404);
}

// The Runs list and a run's page say what became of each upload: read, set aside with its
// reason and line, stored without being read, merged rows.
TEST(LedgerUploads, TheRunsListSaysWhatBecameOfEachUpload) {
    ServerProcess server;
    ASSERT_EQ(
        upload(server.port(), "wise-transactions-1704448800000.csv",
               std::string(kStatement) + "TRANSFER-2,2024-01-03,100.00,EUR,Salary,100.00,0.00\r\n"),
        200);
    ASSERT_EQ(upload(server.port(), "wise-transactions-1704448900000.csv",
                     "<!DOCTYPE html>\n<html><body>Log in</body></html>\n"),
              200);
    ASSERT_EQ(upload(server.port(), "statement.csv", "Date,Amount\n2024-01-01,1\n"), 200);
    const Answer runs = exchange(server.port(), "GET", "/runs");
    ASSERT_EQ(runs.status, 200);
    for (const std::string expected :
         {"Uploaded and read: 4 rows \xC2\xB7 <span class=\"warning\">1 merged</span>",
          "Set aside: the first line names no export the ledger knows", "(line 1)",
          "Stored, not read: only files named {provider}-transactions-{milliseconds}.csv"}) {
        EXPECT_NE(runs.body.find(expected), std::string::npos) << expected << "\n" << runs.body;
    }
    const Answer run = exchange(server.port(), "GET", "/runs/1");
    EXPECT_NE(run.body.find("1 row repeated an earlier row exactly and was merged with it (the "
                            "first at line 5)"),
              std::string::npos)
        << run.body;
}

// The row of the Runs list that links to run `id`, or "".
std::string listed_row(const std::string& html, int id) {
    const size_t link = html.find("<a href=\"/runs/" + std::to_string(id) + "\">");
    if (link == std::string::npos) {
        return "";
    }
    const size_t start = html.rfind("<tr", link);
    return html.substr(start, html.find("</tr>", link) - start);
}

std::string slurp_fixture(const std::string& name) {
    std::ifstream in(std::string(TARVISH_FIXTURES_DIR) + "/ledger/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each state a run can be in, as the Runs list and the run's page put it: read, failed by
// its report (with or without a file), set aside, removed and brought back; a run's page
// lists what it brought and checks the running balance.
TEST(LedgerUploads, TheRunsListAndARunsPageSayWhatHappenedToEachRun) {
    ServerProcess server;
    const uint16_t port = server.port();
    const std::string ok_report = R"json({"provider": "wise",
      "steps": [{"t": 1, "name": "download_start"}, {"t": 2, "name": "diagnostics_upload"}],
      "errors": []})json";
    for (const auto& [name, data] : std::vector<std::pair<std::string, std::string>>{
             {"wise-transactions-1704448800000.csv", std::string(kStatement)},               // 1
             {"scrape-diagnostics-wise-1704448801000.json", std::string(kReport)},           // 2
             {"wise-transactions-1704448900000.csv", "<html><body>Log in</body></html>\n"},  // 3
             {"scrape-diagnostics-wise-1704460000000.json", std::string(kReport)},           // 4
             {"wise-transactions-1704470000000.csv",
              slurp_fixture("wise-statement-missing-row.csv")},          // 5
             {"scrape-diagnostics-wise-1704470001000.json", ok_report},  // 6
             {"bank-transactions-1704000000000.csv", "Date,Amount,Currency\n2024-01-01,5,EUR\n"},
         }) {
        ASSERT_EQ(upload(port, name, data), 200) << name;
    }
    const std::string form = "Content-Type: application/x-www-form-urlencoded";
    const std::string csrf = form_token(exchange(port, "GET", "/runs/7").body);
    ASSERT_EQ(exchange(port, "POST", "/runs/7/remove", {form}, "csrf=" + csrf).status, 303);

    const std::string failed =
        "<span class=\"error\">Failed: Error: no &lt;button&gt; (failed step: "
        "open_&lt;statements&gt;)</span>";
    const Answer runs = exchange(port, "GET", "/runs");
    ASSERT_EQ(runs.status, 200);
    EXPECT_EQ(runs.body.find("<button>"), std::string::npos);
    struct Listed {
        int run;
        std::string status;  // "" when the run is not listed on its own
    };
    for (const auto& [run, status] : std::vector<Listed>{
             {1, failed + " \xC2\xB7 3 rows read \xC2\xB7 report"},
             {2, ""},
             {3,
              "<span class=\"error\">Set aside: the first line names no export the ledger "
              "knows"},
             {4, failed + "</td>"},
             {5, "Uploaded and read: 6 rows \xC2\xB7 report</td>"},
             {7,
              "<td>Removed <form class=\"inline\" method=\"post\" action=\"/runs/7/reingest\">"
              "<input type=\"hidden\" name=\"csrf\" value=\"" +
                  csrf + "\"><button type=\"submit\">Re-ingest</button></form></td>"},
         }) {
        SCOPED_TRACE(run);
        const std::string row = listed_row(runs.body, run);
        if (status.empty()) {
            EXPECT_EQ(row, "");
        } else {
            EXPECT_NE(row.find(status), std::string::npos) << row;
        }
        EXPECT_EQ(row.starts_with("<tr class=\"removed\">"), run == 7) << row;
    }

    // The failed run's page: its status, what it brought (escaped), a link to the ledger
    // filtered to it, and its running balance.
    const std::string page = exchange(port, "GET", "/runs/1").body;
    for (const std::string& expected :
         {"<dt>Status</dt><dd>" + failed,
          std::string("<a href=\"/?run=1\">Show them in the ledger</a>"),
          std::string("<td>&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;Caf\xC3\xA9&quot;</td>"
                      "<td class=\"num out\">-12.50</td><td>EUR</td><td><span "
                      "class=\"new\">New</span></td>"),
          std::string("Transactions 1\xE2\x80\x93"
                      "3 of 3"),
          std::string("<p class=\"balance-ok\">The running balance checks out: the 3 rows in EUR "
                      "and USD follow one another without a break.</p>")}) {
        EXPECT_NE(page.find(expected), std::string::npos) << expected << "\n" << page;
    }
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);

    // The statement missing a row: known rows are marked, and the break is named.
    const std::string missing = exchange(port, "GET", "/runs/5").body;
    for (const std::string& expected : {
             std::string("<p class=\"error\">The running balance breaks once: a row is missing or "
                         "was merged where the balance does not follow.</p>"),
             std::string("<li>In EUR, before the row of 2024-02-05 (TRANSFER-1005, Received money "
                         "from Employer GmbH): its balance and amount say the balance was 845.80 "
                         "EUR before it, but the rows before it bring the balance to 850.00 EUR "
                         "(on 2024-02-01): a row of -4.20 EUR is missing or was merged.</li>"),
         }) {
        EXPECT_NE(missing.find(expected), std::string::npos) << expected << "\n" << missing;
    }

    // Re-ingest from the list brings the removed run back.
    const auto total = [&] {
        return json::parse(exchange(port, "GET", "/api/transactions?run=7").body)["total"];
    };
    EXPECT_EQ(total(), 0);
    const Answer again = exchange(port, "POST", "/runs/7/reingest", {form}, "csrf=" + csrf);
    EXPECT_EQ(again.status, 303);
    EXPECT_EQ(total(), 1);
    const std::string back = listed_row(exchange(port, "GET", "/runs").body, 7);
    EXPECT_NE(back.find("<td>Uploaded and read: 1 row</td>"), std::string::npos) << back;
    EXPECT_FALSE(back.starts_with("<tr class=\"removed\">"));
}

// The run filter takes a run's number and nothing else, on the page, the API and every
// export alike.
TEST(LedgerUploads, TheRunFilterTakesOnlyARunNumber) {
    ServerProcess server;
    const uint16_t port = server.port();
    ASSERT_EQ(upload(port, "wise-transactions-1704448800000.csv", kStatement), 200);
    ASSERT_EQ(upload(port, "bank-transactions-1704000000000.csv",
                     "Date,Amount,Currency\n2024-01-01,5,EUR\n"),
              200);
    for (const std::string route :
         {"/", "/api/transactions", "/ledger.csv", "/ledger.journal", "/ledger.ofx"}) {
        SCOPED_TRACE(route);
        for (const auto& [value, status] :
             std::vector<std::pair<std::string, int>>{{"1", 200},
                                                      {"2", 200},
                                                      {"99", 200},
                                                      {"", 200},
                                                      {"0", 400},
                                                      {"-1", 400},
                                                      {"%2B1", 400},
                                                      {"1.0", 400},
                                                      {"1%20", 400},
                                                      {"abc", 400},
                                                      {"0x1", 400},
                                                      {"1234567890123456789", 400},
                                                      {"99999999999999999999", 400}}) {
            EXPECT_EQ(exchange(port, "GET", route + "?run=" + value).status, status) << value;
        }
    }
    const auto providers = [&](const std::string& query) {
        std::set<std::string> found;
        const json answer = json::parse(exchange(port, "GET", "/api/transactions" + query).body);
        for (const auto& t : answer["transactions"]) {
            found.insert(t["provider"].get<std::string>());
        }
        return found;
    };
    EXPECT_EQ(providers("?run=1"), std::set<std::string>{"wise"});
    EXPECT_EQ(providers("?run=2"), std::set<std::string>{"bank"});
    EXPECT_EQ(providers("?run=99"), std::set<std::string>{});
    EXPECT_EQ(exchange(port, "GET", "/ledger.csv?run=2").body.find("TRANSFER"), std::string::npos);
    // The ledger page keeps the run in its form and its downloads.
    const std::string page = exchange(port, "GET", "/?run=2").body;
    for (const std::string expected :
         {"<input type=\"hidden\" name=\"run\" value=\"2\">", "href=\"/ledger.csv?run=2\"",
          "Only the transactions that <a href=\"/runs/2\">run 2</a> brought."}) {
        EXPECT_NE(page.find(expected), std::string::npos) << expected;
    }
}

// The number of runs the Runs list counts (0 when it lists none).
int runs_listed(uint16_t port) {
    const Answer runs = exchange(port, "GET", "/runs");
    EXPECT_EQ(runs.status, 200);
    static const std::regex count(" of ([0-9]+)</span>");
    std::smatch match;
    return std::regex_search(runs.body, match, count) ? std::stoi(match[1].str()) : 0;
}

// Stored files are read after the server answers requests, and SIGTERM stops that
// reading between two files; the next start reads the rest, each file once.
TEST(LedgerStart, StoredFilesAreReadWhileRequestsAreAnsweredAndSigtermStopsTheReading) {
    constexpr int kFiles = 600;
    std::map<std::string, std::string> files;
    for (int i = 0; i < kFiles; ++i) {
        std::string text = "Date,Amount,Currency,Description\n";
        for (int row = 0; row < 100; ++row) {
            text += "2024-01-" + std::string(row % 28 < 9 ? "0" : "") +
                    std::to_string(row % 28 + 1) + "," + std::to_string(i) + "." +
                    std::to_string(row % 100) + ",EUR,file " + std::to_string(i) + " row " +
                    std::to_string(row) + "\n";
        }
        files["data/bank-transactions-" + std::to_string(1704000000000 + i) + ".csv"] = text;
    }
    ServerProcess first({}, files);
    const int answered_at = runs_listed(first.port());
    EXPECT_LT(answered_at, kFiles);
    ASSERT_EQ(upload(first.port(), "wise-transactions-1804448800000.csv", kStatement), 200);
    first.stop();  // SIGTERM; exit status 0

    ServerProcess second({"--data-dir", first.data_dir().string()});
    EXPECT_LT(runs_listed(second.port()), kFiles) << "the first server read every file";
    int listed = 0;
    for (int i = 0; i < 1200 && (listed = runs_listed(second.port())) < kFiles + 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(listed, kFiles + 1);
    const Answer runs = exchange(second.port(), "GET", "/runs?page=1");
    EXPECT_EQ(runs.body.find("Set aside"), std::string::npos);
    std::ifstream log(second.log_path());
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("ledger error"), std::string::npos) << text;
}

// Writes a report to `path` piece by piece, as `write` hands them out, so that a test's
// largest reports never sit in its own memory whole.
void write_streaming(const std::filesystem::path& path,
                     const std::function<void(std::ofstream&)>& write) {
    std::ofstream out(path, std::ios::binary);
    write(out);
}

// Uploads the file at `path` as the application does, sending it piece by piece.
int upload_file(uint16_t port, std::string_view filename, const std::filesystem::path& path) {
    const std::string prefix = tarvish::multipart::body_prefix(filename);
    const std::string suffix(tarvish::multipart::body_suffix());
    const uint64_t length = prefix.size() + std::filesystem::file_size(path) + suffix.size();
    const std::string head =
        "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nConnection: close\r\nContent-Type: " + std::string(tarvish::multipart::kContentType) +
        "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + prefix;
    const int fd = connect_loopback(port);
    if (fd < 0) {
        return 0;
    }
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::ifstream in(path, std::ios::binary);
    std::vector<char> piece(1 << 20);
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
        ::send(fd, piece.data(), static_cast<size_t>(in.gcount()), MSG_NOSIGNAL);
    }
    ::send(fd, suffix.data(), suffix.size(), MSG_NOSIGNAL);
    std::string raw;
    char buffer[65536];
    ssize_t got = 0;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        raw.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return split_answer(raw).status;
}

// Reports any page the application opened could shape: each is uploaded and viewed with
// the server alive and answering, read as far as it is sound and set aside with its reason
// beyond that. Their memory is measured by bench_hostile_reports on a build without
// sanitizers.
TEST(LedgerReports, HostileReportsAreReadOrSetAsideAndThePagesStayUp) {
    struct Case {
        const char* what;
        std::function<void(std::ofstream&)> write;
        std::vector<std::string> on_page;
    };
    const std::string padding(400, 'x');
    const std::vector<Case> cases = {
        {"nested 1M deep",
         [](std::ofstream& out) {
             out << R"({"errors": [{"t": 1, "name": "deep", "error": )";
             for (int i = 0; i < 1000000; ++i)
                 out.put('[');
             for (int i = 0; i < 1000000; ++i)
                 out.put(']');
             out << "}]}";
         },
         {"Not read: the report nests deeper than 64 levels (line 1)"}},
        {"1M empty errors",
         [](std::ofstream& out) {
             out << R"({"steps": [{"t": 0, "name": "init"}], "errors": [{})";
             for (int i = 1; i < 1000000; ++i)
                 out << ",{}";
             out << "]}";
         },
         {"The first 100 errors are shown, and 999900 more.", "Failed step"}},
        {"20 MiB, 200k errors",
         [](std::ofstream& out) {
             out << "{\"startedAt\": \"2024-01-05T10:00:00Z\",\n \"errors\": [\n";
             for (int i = 0; i < 200000; ++i) {
                 out << (i ? ",\n" : "") << R"({"t": )" << 1000 + i
                     << R"(, "name": "script_error", "error": "Error number )" << i
                     << R"(", "stack": "at f (page.js:)" << i << R"x()", "pad": ")x"
                     << std::string(static_cast<size_t>(i % 8), 'p') << "\"}";
             }
             out << "]}";
         },
         {"Error number 0", "Error number 99<", "The first 100 errors are shown, and 199900 more.",
          "Failed: Error number 0"}},
        {"97 MiB report",
         [&](std::ofstream& out) {
             out << R"({"steps": [{"t": 1, "name": "start"}], "console": [)";
             for (int i = 0; i < 240000; ++i) {
                 out << (i ? "," : "") << R"({"t": )" << i << R"(, "msg": ")" << padding << "\"}";
             }
             out << R"(], "errors": [{"t": 2, "name": "late", "error": "console flood"}]})";
         },
         {"Failed: console flood", "start"}},
        {"one value of 9 MiB",
         [](std::ofstream& out) {
             out << R"({"steps": [{"t": 1, "name": ")" << std::string(9 << 20, 'v') << "\"}]}";
         },
         {"Not read: the report has a value longer than 8 MiB"}},
    };
    ServerProcess server;
    int64_t ms = 1704448800000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path path = server.root() / "report.json";
        write_streaming(path, c.write);
        ASSERT_EQ(
            upload_file(server.port(),
                        "scrape-diagnostics-wise-" + std::to_string(ms += 3600000) + ".json", path),
            200);
        std::filesystem::remove(path);
        const std::string run = "/runs/" + std::to_string(&c - cases.data() + 1);
        const Answer runs = exchange(server.port(), "GET", "/runs");
        ASSERT_EQ(runs.status, 200);
        Answer page;
        for (int i = 0; i < 600; ++i) {
            page = exchange(server.port(), "GET", run);
            if (page.status == 200 && page.body.find("Reading") == std::string::npos) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_EQ(page.status, 200);
        EXPECT_LT(page.body.size(), 4u << 20);
        for (const std::string& expected : c.on_page) {
            EXPECT_NE(page.body.find(expected), std::string::npos)
                << expected << "\n"
                << page.body.substr(0, 3000) << "\n...\n"
                << page.body.substr(page.body.size() - std::min<size_t>(page.body.size(), 3000));
        }
    }
    std::ifstream log(server.log_path());
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("ledger error"), std::string::npos) << text;
}

// An upload is answered once its bytes are stored, while its run's page still says it is
// being read; a kill after the answer loses nothing, and the next start reads the file
// exactly once. The rows are fewer than a million here, to keep the suite's time, unless
// TARVISH_READING_ROWS asks for more.
TEST_P(LedgerHttp, AnUploadIsAnsweredBeforeItIsReadAndAKillLosesNothing) {
    int rows = GetParam() == "sqlite" ? 60000 : 20000;
    if (const char* asked = std::getenv("TARVISH_READING_ROWS")) {
        rows = std::atoi(asked);
    }
    ServerProcess first(args());
    const std::filesystem::path file = first.root() / "export.csv";
    write_streaming(file, [&](std::ofstream& out) {
        out << "Date,Amount,Currency,Description\n";
        for (int row = 0; row < rows; ++row) {
            out << "2024-03-" << 10 + row % 18 << "," << row << ".10,EUR,row " << row << "\n";
        }
    });
    ASSERT_EQ(upload_file(first.port(), "bank-transactions-1704448800000.csv", file), 200);
    Answer page;
    for (int i = 0; i < 200; ++i) {
        page = exchange(first.port(), "GET", "/runs/1");
        if (page.status == 200) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(page.body.find("Reading\xE2\x80\xA6"), std::string::npos) << page.body;
    first.kill_hard();

    ServerProcess second(args({"--data-dir", first.data_dir().string()}));
    for (int i = 0; i < 3000; ++i) {
        page = exchange(second.port(), "GET", "/runs/1");
        if (page.status == 200 && page.body.find("Reading") == std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(page.body.find("Uploaded and read: " + std::to_string(rows) + " rows"),
              std::string::npos)
        << page.body;
    EXPECT_EQ(
        json::parse(exchange(second.port(), "GET", "/api/transactions?limit=1").body)["total"],
        rows);
    EXPECT_EQ(runs_listed(second.port()), 1);
    std::ifstream log(second.log_path());
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("ledger error"), std::string::npos) << text;
}

// The secrets around the ledger: its files are private, a token file others can read is
// named on start, a form token belongs to its holder, wrong tokens are slowed, and the
// API's JSON is never sniffed.
TEST(LedgerSecrets, FilesTokensAndFormsStayWithTheirOwner) {
    ServerProcess server({"--token-file", "{root}/token"}, {{"token", std::string(kToken)}});
    ASSERT_EQ(upload(server.port(), "wise-transactions-1704448800000.csv", kStatement), 200);
    for (const char* name : {".ledger.sqlite3", ".ledger.sqlite3-wal"}) {
        SCOPED_TRACE(name);
        struct stat info {};
        ASSERT_EQ(::stat((server.data_dir() / name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }

    const Answer api = exchange(server.port(), "GET", "/api/transactions", {basic("", kToken)});
    ASSERT_EQ(api.status, 200);
    EXPECT_EQ(api.header("X-Content-Type-Options"), "nosniff");

    // The anonymous form token of the login page is no HTTP Basic user's.
    const std::string anonymous = form_token(exchange(server.port(), "GET", "/login").body);
    const Answer runs = exchange(server.port(), "GET", "/runs/1", {basic("", kToken)});
    const std::string own = form_token(runs.body);
    ASSERT_FALSE(anonymous.empty());
    ASSERT_FALSE(own.empty()) << runs.body;
    EXPECT_NE(own, anonymous);
    const std::string form = "Content-Type: application/x-www-form-urlencoded";
    EXPECT_EQ(exchange(server.port(), "POST", "/runs/1/remove", {form, basic("", kToken)},
                       "csrf=" + anonymous)
                  .status,
              403);
    EXPECT_EQ(
        exchange(server.port(), "POST", "/runs/1/remove", {form, basic("", kToken)}, "csrf=" + own)
            .status,
        303);

    // Four wrong tokens at once from one client wait their turn, a quarter second each.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> tries;
    std::atomic<int> refused = 0;
    for (int i = 0; i < 4; ++i) {
        tries.emplace_back([&] {
            if (exchange(server.port(), "GET", "/api/transactions",
                         {basic("", "wrong-token-0123456789")})
                    .status == 401) {
                ++refused;
            }
        });
    }
    for (auto& thread : tries) {
        thread.join();
    }
    EXPECT_EQ(refused, 4);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
}

TEST(LedgerSecrets, ATokenFileOthersCanReadIsNamedOnStart) {
    char pattern[] = "/tmp/tarvish-token-XXXXXX";
    const int fd = ::mkstemp(pattern);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, kToken.data(), kToken.size()), static_cast<ssize_t>(kToken.size()));
    ::close(fd);
    ASSERT_EQ(::chmod(pattern, 0644), 0);
    ServerProcess server({"--token-file", pattern});
    server.stop();
    std::ifstream log(server.log_path());
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("warning: the token file " + std::string(pattern) +
                        " can be read by other users (mode 0644)"),
              std::string::npos)
        << text;
    ::unlink(pattern);
}

// A request whose answer the test reads at its own pace. The small receive buffer lets
// the server's sending wait for the reader soon.
int open_request(uint16_t port, std::string_view target) {
    const int fd = connect_loopback(port, 4096);
    if (fd < 0) {
        return -1;
    }
    const std::string request = "GET " + std::string(target) +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
}

// What arrives until `enough` bytes have, or until the end.
std::string read_from(int fd, size_t enough = std::string::npos) {
    std::string raw;
    char buffer[65536];
    ssize_t got = 0;
    while (raw.size() < enough && (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        raw.append(buffer, static_cast<size_t>(got));
    }
    return raw;
}

// The whole chunks of a chunked body, and whether its last chunk came.
struct Chunks {
    std::vector<std::string> chunks;
    bool ended = false;
};

Chunks chunks_of(std::string_view body) {
    Chunks out;
    while (true) {
        const size_t end = body.find("\r\n");
        if (end == std::string_view::npos || end == 0) {
            return out;
        }
        size_t size = 0;
        const auto [stop, error] = std::from_chars(body.data(), body.data() + end, size, 16);
        if (error != std::errc() || stop != body.data() + end) {
            return out;
        }
        if (size == 0) {
            out.ended = body.substr(end) == "\r\n\r\n";
            return out;
        }
        if (body.size() < end + 2 + size + 2) {
            return out;
        }
        out.chunks.emplace_back(body.substr(end + 2, size));
        body.remove_prefix(end + 2 + size + 2);
    }
}

size_t count(std::string_view text, std::string_view what) {
    size_t found = 0;
    for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) {
        ++found;
    }
    return found;
}

// Every export is sent while the ledger is read, in chunks of one batch each, with the
// same headers as ever.
TEST_P(LedgerHttp, ExportsAreSentInChunksAsTheLedgerIsRead) {
    ServerProcess server(args());
    constexpr int kRows = 2500;
    std::string csv = "Date,Amount,Currency,Description\n";
    for (int i = 0; i < kRows; ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "2024-%02d-%02d,%s%d.%02d,%s,row %d\n", 1 + i % 12,
                      1 + i % 28, i % 2 ? "-" : "", i, i % 100, i % 3 ? "EUR" : "USD", i);
        csv += line;
    }
    ASSERT_EQ(upload(server.port(), "x-transactions-1700000000000.csv", csv), 200);
    struct Case {
        const char* name;
        const char* type;
        const char* item;
        const char* end;
    };
    for (const Case& c : {Case{"csv", "text/csv; charset=utf-8", "\r\n", "\r\n"},
                          Case{"journal", "text/plain; charset=utf-8", "\n    ; key:", "\n\n"},
                          Case{"ofx", "application/x-ofx", "<STMTTRN>", "</OFX>\n"}}) {
        SCOPED_TRACE(c.name);
        const int fd = open_request(server.port(), std::string("/ledger.") + c.name);
        ASSERT_GE(fd, 0);
        const Answer answer = split_answer(read_from(fd));
        ::close(fd);
        ASSERT_EQ(answer.status, 200) << answer.head;
        EXPECT_EQ(answer.header("Transfer-Encoding"), "chunked");
        EXPECT_EQ(answer.header("Content-Length"), "");
        EXPECT_EQ(answer.header("Content-Type"), c.type);
        EXPECT_EQ(answer.header("Content-Disposition"),
                  "attachment; filename=\"ledger." + std::string(c.name) + "\"");
        EXPECT_EQ(answer.header("Cache-Control"), "no-store");
        EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
        const Chunks chunks = chunks_of(answer.body);
        EXPECT_TRUE(chunks.ended);
        // The first batch with the export's head, then the next two batches.
        EXPECT_GE(chunks.chunks.size(), 3u);
        std::string text;
        for (const auto& chunk : chunks.chunks) {
            text += chunk;
        }
        EXPECT_EQ(count(text, c.item), kRows + (c.name == std::string("csv") ? 1u : 0u));
        EXPECT_TRUE(text.ends_with(c.end));
    }
}

// An export that fails after its first bytes ends without its last chunk, so the client
// knows it is cut; a client that goes away, or a server that stops, stops the export.
TEST(LedgerExports, ACutExportEndsUnfinishedAndStopsForAGoneClientOrServer) {
    ServerProcess server;
    constexpr int kRows = 6000;
    const std::string filler(2000, 'd');
    std::string csv = "Date,Amount,Currency,Description\n";
    for (int i = 0; i < kRows; ++i) {
        csv += "2024-01-" + std::to_string(10 + i % 20) + "," + std::to_string(i) + ",EUR,row " +
               std::to_string(i) + " " + filler + "\n";
    }
    ASSERT_EQ(upload(server.port(), "x-transactions-1700000000000.csv", csv), 200);
    const std::string database = (server.data_dir() / ".ledger.sqlite3").string();
    const auto sql = [&](const std::string& statement) {
        return std::system(("sqlite3 '" + database + "' '" + statement + "'").c_str());
    };
    const auto log = [&] {
        std::ifstream in(server.log_path());
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };

    // The ledger stops being readable while the client holds the answer back.
    int fd = open_request(server.port(), "/ledger.csv");
    ASSERT_GE(fd, 0);
    std::string raw = read_from(fd, 64 * 1024);
    ASSERT_TRUE(raw.starts_with("HTTP/1.1 200 ")) << raw.substr(0, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(sql("ALTER TABLE transactions RENAME TO transactions_gone"), 0);
    raw += read_from(fd);
    ::close(fd);
    const Answer cut = split_answer(raw);
    const Chunks chunks = chunks_of(cut.body);
    EXPECT_FALSE(chunks.ended);
    EXPECT_FALSE(chunks.chunks.empty());
    EXPECT_LT(cut.body.size(), csv.size());
    EXPECT_NE(log().find("; the csv export to 127.0.0.1 was cut after "), std::string::npos)
        << log();
    ASSERT_EQ(sql("ALTER TABLE transactions_gone RENAME TO transactions"), 0);

    // The client reads the start and leaves.
    fd = open_request(server.port(), "/ledger.csv");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(read_from(fd, 64 * 1024).starts_with("HTTP/1.1 200 "));
    ::close(fd);
    const std::regex stopped(
        "the csv export to 127\\.0\\.0\\.1 stopped after ([0-9]+) bytes: "
        "the client is gone");
    std::smatch match;
    std::string text;
    for (int i = 0; i < 100 && !std::regex_search(text = log(), match, stopped); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(match.empty()) << text;
    // Far less than the whole export left the server: only what the socket buffers took.
    EXPECT_LT(std::stoull(match[1].str()), csv.size() / 2);

    // The ledger answers whole again.
    const Answer whole = exchange(server.port(), "GET", "/ledger.csv?q=row%205999%20");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(count(whole.body, "\r\n"), 2u);

    // A server told to stop ends an export in progress at its next piece, rather than
    // after the last, however steadily its client reads.
    fd = open_request(server.port(), "/ledger.csv");
    ASSERT_GE(fd, 0);
    std::string slow = read_from(fd, 64 * 1024);
    std::thread reader([&] {
        char buffer[16384];
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
            slow.append(buffer, static_cast<size_t>(got));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server.stop();
    reader.join();
    ::close(fd);
    EXPECT_TRUE(slow.starts_with("HTTP/1.1 200 "));
    EXPECT_FALSE(chunks_of(split_answer(slow).body).ended);
    EXPECT_LT(slow.size(), csv.size());
}

// The routes as the server declares them: the same installers, with throwaway stores.
struct DeclaredRoute {
    tarvish::server::Method method;
    std::string pattern;
    tarvish::server::Reach reach;
};

std::vector<DeclaredRoute> declared_routes() {
    namespace server = tarvish::server;
    char pattern[] = "/tmp/tarvish-routes-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(pattern);
    std::vector<DeclaredRoute> declared;
    {
        auto ledger = tarvish::ledger::open_ledger("", root);
        auto store = server::UploadStore::open(root.string());
        auto key = server::load_signing_key(std::string(TARVISH_FIXTURES_DIR) +
                                            "/keys/test-asset-key.pem");
        EXPECT_TRUE(ledger && store && key);
        if (ledger && store && key) {
            server::Access access("", false, std::string(32, 's'));
            server::RouteTable table(server::Gate{access, std::nullopt, false});
            server::install_routes(table, server::Options{}, std::move(*key), std::move(*store),
                                   **ledger, access);
            for (const auto& route : table.routes()) {
                declared.push_back({route.method, route.pattern, route.reach});
            }
        }
    }
    std::filesystem::remove_all(root);
    return declared;
}

// A path a route's pattern matches: each group becomes a number, a provider or its
// first alternative.
std::string sample_path(const std::string& pattern) {
    std::string path = std::regex_replace(pattern, std::regex(R"(\(\\d\{1,18\}\))"), "1");
    path = std::regex_replace(path, std::regex(R"(\(\[\^/\]\*\))"), "wise");
    path = std::regex_replace(path, std::regex(R"(\(([^()|]*)\|[^()]*\))"), "$1");
    return std::regex_replace(path, std::regex(R"(\\\.)"), ".");
}

// Every route says who may reach it, and the server holds to it for every route: a
// caller that names another machine, without credentials, reaches only what is public.
TEST(RouteTable, EveryRouteRefusesACallerWithoutCredentialsUnlessPublic) {
    using tarvish::server::Method;
    using tarvish::server::Reach;
    const auto routes = declared_routes();
    ASSERT_FALSE(routes.empty());
    std::vector<std::pair<const DeclaredRoute*, std::string>> asked;
    for (const auto& route : routes) {
        const std::string path = sample_path(route.pattern);
        ASSERT_TRUE(std::regex_match(path, std::regex(route.pattern)))
            << "no sample path for the route " << route.pattern << "; teach sample_path its form";
        asked.emplace_back(&route, path);
    }

    // This machine's server without a token: a foreign name is refused everywhere.
    {
        ServerProcess server;
        for (const auto& [route, path] : asked) {
            SCOPED_TRACE(route->pattern);
            const Answer answer =
                exchange(server.port(), route->method == Method::get ? "GET" : "POST", path,
                         {"Host: attacker.example"});
            if (route->reach == Reach::public_asset) {
                EXPECT_NE(answer.status, 401);
                EXPECT_NE(answer.status, 403);
            } else {
                EXPECT_EQ(answer.status, 403) << answer.head;
            }
        }
    }

    // A server that listens beyond this machine: the token and the upload credentials
    // decide, whatever the name. A browser is sent to log in, which is open to all.
    ServerProcess server(
        {"--listen", "0.0.0.0:0", "--token-file", "{root}/token", "--upload-credentials-file",
         "{root}/uploader"},
        {{"token", std::string(kToken)}, {"uploader", "uploader:" + std::string(kToken)}});
    for (const auto& [route, path] : asked) {
        SCOPED_TRACE(route->pattern);
        const Answer answer = exchange(server.port(), route->method == Method::get ? "GET" : "POST",
                                       path, {"Host: ledger.example"});
        switch (route->reach) {
            case Reach::token:
            case Reach::upload:
                EXPECT_EQ(answer.status, 401) << answer.head;
                EXPECT_TRUE(answer.header("WWW-Authenticate").starts_with("Basic realm="));
                break;
            case Reach::token_page:
                EXPECT_EQ(answer.status, 303) << answer.head;
                EXPECT_TRUE(answer.header("Location").starts_with("/login?next=")) << answer.head;
                break;
            case Reach::loopback_page:
            case Reach::public_asset:
                EXPECT_NE(answer.status, 401);
                EXPECT_NE(answer.status, 303);
                break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, LedgerHttp, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& param_info) { return param_info.param; });

}  // namespace
