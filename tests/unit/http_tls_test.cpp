// The HTTP client against a local HTTPS server (Python) with certificates made per run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_internal.h"
#include "net/http.h"
#include "support/helpers.h"
#include "support/raw_http_server.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarvish::net::Request;
using tarvish::test::http_response;
using tarvish::test::RawHttpServer;
using tarvish::test::RecordedRequest;

// The test scripts sit in a fixture directory whose absolute path is compiled in through
// TARVISH_FIXTURES_DIR, so the tests run from whatever working directory they are started in.
const std::string kFixtures = std::string(TARVISH_FIXTURES_DIR) + "/http";

// A file that does not exist reads as an empty string, with no error. TlsServer::connections
// relies on this, because it may look at the log before the server has written it.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Request get(std::string url) {
    Request request;
    request.url = std::move(url);
    return request;
}

// Certificates for one test run, removed afterwards.
class Certificates {
public:
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable array
    // and not a string literal. The quotes in the command keep each path one shell word. A
    // non-zero status from make_certs.sh throws, so no test goes on without its certificates.
    Certificates() {
        char pattern[] = "/tmp/tarvish-tls-XXXXXX";
        m_dir = ::mkdtemp(pattern);
        std::string command = "sh '" + kFixtures + "/make_certs.sh' '" + m_dir.string() + "'";
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("cannot make test certificates");
        }
    }
    ~Certificates() { fs::remove_all(m_dir); }
    fs::path path(std::string_view name) const { return m_dir / name; }

private:
    fs::path m_dir;
};

// tls_server.py in its own process; stopped by its process id.
class TlsServer {
public:
    // The certificate, key and log are found by one shared name: "server" gives server.pem,
    // server.key and server.log in the certificates' directory. The constructor returns only after
    // the child has reported its port, so port() and base_url() are usable as soon as the object
    // exists.
    TlsServer(const Certificates& certificates, std::string_view name)
        : m_log(certificates.path(std::string(name) + ".log")) {
        int out[2];
        if (::pipe(out) != 0) {
            throw std::runtime_error("pipe");
        }
        // Built before the fork, so that the child only rearranges descriptors, collects pointers
        // and calls execvp.
        std::vector<std::string> args{"python3",     kFixtures + "/tls_server.py",
                                      "--cert",      certificates.path(std::string(name) + ".pem"),
                                      "--key",       certificates.path(std::string(name) + ".key"),
                                      "--client-ca", certificates.path("ca.pem"),
                                      "--log",       m_log};
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            // These pointers refer into the strings of args, which therefore must stay unchanged
            // until execvp. execvp finds the end of the list by the null pointer that is added
            // last.
            std::vector<char*> argv;
            for (auto& arg : args) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            ::execvp("python3", argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        FILE* stream = ::fdopen(out[0], "r");
        int port = 0;
        // The parent has closed its copy of the write end by now, so a child that dies without
        // printing gives end of file here and an exception, instead of a read that waits forever.
        if (std::fscanf(stream, "PORT %d", &port) != 1) {
            throw std::runtime_error("tls_server.py did not start");
        }
        // This closes the pipe's read end as well, since the stream took over that descriptor.
        std::fclose(stream);
        m_port = static_cast<uint16_t>(port);
    }
    // Waiting after the signal reaps the child and makes sure it has ended before the destructor
    // returns. The certificates belong to the fixture, so they outlive a server declared in a test
    // body, and their directory is removed only after the server using it is gone.
    ~TlsServer() {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }

    uint16_t port() const { return m_port; }
    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(m_port); }

    // The log entries, once `count` connections have been recorded.
    std::vector<json> connections(size_t count) const {
        std::vector<json> entries;
        // The log is written by another process, so it is polled: up to 500 tries, 10 ms apart, or
        // about five seconds. Every try reads the whole file again, hence the clear. When time
        // runs out the shorter list is returned, so callers check the size or use at().
        for (int attempt = 0; attempt < 500; ++attempt) {
            entries.clear();
            std::istringstream lines(read_text(m_log));
            for (std::string line; std::getline(lines, line);) {
                entries.push_back(json::parse(line));
            }
            if (entries.size() >= count) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return entries;
    }

private:
    fs::path m_log;
    pid_t m_pid = -1;
    uint16_t m_port = 0;
};

std::string header(const json& entry, std::string_view name) {
    for (const auto& pair : entry["headers"]) {
        std::string key = pair[0];
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(),
                       [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            return pair[1];
        }
    }
    return "<none>";
}

class HttpTls : public ::testing::Test {
protected:
    void SetUp() override {
        tarvish::net::global_init();
        // The proxy variables are cleared in both spellings, so that a proxy set in the
        // developer's shell plays no part in requests to local servers.
        for (const char* name : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy",
                                 "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
            ::unsetenv(name);
        }
    }
    Certificates m_certificates;
    // The initialiser reads from m_certificates, so this member has to stay declared after it:
    // members are initialised in the order of their declaration.
    std::string m_test_ca = read_text(m_certificates.path("ca.pem"));
};

TEST_F(HttpTls, OffersOnlyHttp11AndTls12Or13AndNoClientCertificate) {
    TlsServer server(m_certificates, "server");
    auto response =
        tarvish::net::internal::send_trusting(get(server.base_url() + "/p?q"), m_test_ca);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->text(), "secure");

    auto entries = server.connections(1);
    ASSERT_EQ(entries.size(), 1u);
    const json& entry = entries[0];
    EXPECT_EQ(entry["alpn_offered"], json::array({"http/1.1"}));
    // These are the protocol numbers of the TLS handshake: 0304 is TLS 1.3 and 0303 is TLS 1.2,
    // with the newer one offered first.
    EXPECT_EQ(entry["versions_offered"], json::array({"0304", "0303"}));
    EXPECT_EQ(entry["alpn_selected"], "http/1.1");
    EXPECT_EQ(entry["tls_version"], "TLSv1.3");
    EXPECT_EQ(entry["client_certificate"], false);
    EXPECT_EQ(entry["target"], "/p?q");
    // The whole list is compared, so a further header, another order or another spelling of a name
    // fails the test. Host carries the port because it is not the default one of https.
    json expected_headers =
        json::array({json::array({"Host", "127.0.0.1:" + std::to_string(server.port())}),
                     json::array({"accept", "*/*"})});
    EXPECT_EQ(entry["headers"], expected_headers);
}

TEST_F(HttpTls, ServersOutsideTheCompiledInRootsAreRefused) {
    TlsServer self_signed(m_certificates, "self");
    TlsServer test_ca_signed(m_certificates, "server");
    for (const TlsServer* server : {&self_signed, &test_ca_signed}) {
        auto response = tarvish::net::send(get(server->base_url() + "/"));
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error(), "error sending request for url (" + server->base_url() + "/)");
    }
    // Trusting a different authority does not admit the self-signed certificate either.
    auto response =
        tarvish::net::internal::send_trusting(get(self_signed.base_url() + "/"), m_test_ca);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), "error sending request for url (" + self_signed.base_url() + "/)");
    // The refused connection was logged, but without a request target: the client gave up during
    // the handshake and sent no request to the server it did not trust.
    EXPECT_EQ(test_ca_signed.connections(1).at(0).count("target"), 0u);
}

// The error text stays the same; the cause a person can act on comes beside it.
TEST_F(HttpTls, FailureCausesNameAnUntrustedCertificateAnUnknownNameAndARefusal) {
    TlsServer self_signed(m_certificates, "self");
    const std::string refused = "http://127.0.0.1:" + std::to_string(tarvish::test::unused_port());
    const struct {
        std::string url;
        std::string cause;
    } cases[] = {
        {self_signed.base_url() + "/",
         "the server's certificate is not trusted; the application trusts public certificate "
         "authorities only"},
        {"http://no-such-host.invalid/", "the host name no-such-host.invalid could not be found"},
        {refused + "/", "the connection to " + refused.substr(7) + " was refused"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.url);
        std::vector<std::string> causes;
        auto request = get(item.url);
        request.on_failure_cause = [&](const std::string& cause) { causes.push_back(cause); };
        auto response = tarvish::net::send(std::move(request));
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error(), "error sending request for url (" + item.url + ")");
        // Comparing whole vectors checks the number of calls too: the callback has to run exactly
        // once for a failed request.
        EXPECT_EQ(causes, std::vector<std::string>{item.cause});
    }
}

TEST_F(HttpTls, RefererAcrossSchemes) {
    // Declared before the plain server, whose handler holds a reference to it, so that it is
    // destroyed after that handler is gone.
    TlsServer secure(m_certificates, "server");
    // The plain server redirects /start to the secure one and /a to /b.
    RawHttpServer plain([&](const RecordedRequest& request) {
        if (request.target == "/start") {
            return http_response(302, "Found", "", "Location: " + secure.base_url() + "/final\r\n");
        }
        if (request.target == "/a") {
            return http_response(302, "Found", "", "Location: /b\r\n");
        }
        return http_response(200, "OK", "plain");
    });

    // http -> https: the plain page is named.
    auto up = tarvish::net::internal::send_trusting(get(plain.base_url() + "/start"), m_test_ca);
    ASSERT_TRUE(up) << up.error();
    EXPECT_EQ(up->text(), "secure");
    EXPECT_EQ(header(secure.connections(1).at(0), "referer"), plain.base_url() + "/start");

    // https -> https names the secure page; https -> http names nothing, and the plain
    // hop after it names only the plain page.
    std::string same = secure.base_url() + "/redirect?status=307&to=%2Ffinal";
    auto within = tarvish::net::internal::send_trusting(get(same), m_test_ca);
    ASSERT_TRUE(within) << within.error();
    // Three connections by now: /final from the first request, then /redirect and /final from this
    // one. Index 2 is therefore the hop after the redirect.
    auto entries = secure.connections(3);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(header(entries[2], "referer"), same);

    std::string down = secure.base_url() +
                       "/redirect?status=301&to=" + "http%3A%2F%2F127.0.0.1%3A" +
                       std::to_string(plain.port()) + "%2Fa";
    auto response = tarvish::net::internal::send_trusting(get(down), m_test_ca);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->text(), "plain");
    EXPECT_EQ(response->url, plain.base_url() + "/b");
    auto requests = plain.requests();
    // The plain server saw /start from the first request, then /a and /b from this one.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].target, "/a");
    EXPECT_EQ(requests[1].header("referer"), nullptr);
    EXPECT_EQ(*requests[2].header("referer"), plain.base_url() + "/a");
}

}  // namespace
