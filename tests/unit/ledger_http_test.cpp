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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/multipart.h"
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

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Answer answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return answer;
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string raw;
    char buffer[65536];
    ssize_t got = 0;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        raw.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    const size_t split = raw.find("\r\n\r\n");
    if (!raw.starts_with("HTTP/1.1 ") || split == std::string::npos) {
        return answer;
    }
    answer.status = std::stoi(raw.substr(9, 3));
    answer.head = raw.substr(0, split + 2);
    answer.body = raw.substr(split + 4);
    if (answer.header("Transfer-Encoding") == "chunked") {
        answer.body = dechunk(answer.body);
    }
    return answer;
}

// Uploads a file as the application does (one "files" part).
int upload(uint16_t port, std::string_view filename, std::string_view data,
           std::vector<std::string> headers = {}) {
    const auto body =
        tarvish::multipart::build_body(filename, std::vector<uint8_t>(data.begin(), data.end()));
    headers.push_back("Content-Type: " + std::string(tarvish::multipart::kContentType));
    return exchange(port, "POST", "/upload", headers,
                    std::string_view(reinterpret_cast<const char*>(body.data()), body.size()))
        .status;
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
    const auto [status, output] =
        run_server("--listen 127.0.0.1:0 --data-dir " + root + " --assets-dir " + root +
                   " --key " + std::string(TARVISH_FIXTURES_DIR) + "/keys/test-asset-key.pem",
                   "LD_PRELOAD=" TARVISH_NO_RANDOM_LIBRARY " ASAN_OPTIONS=verify_asan_link_order=0");
    std::filesystem::remove_all(root);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(output.starts_with("tarvish-upload-server: cannot make a form secret: the "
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

INSTANTIATE_TEST_SUITE_P(Backends, LedgerHttp, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& param_info) { return param_info.param; });

}  // namespace
