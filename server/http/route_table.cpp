// The route table: every route behind the rule it declares.

#include "route_table.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <regex>

#include "http/listener.h"
#include "ledger_pages.h"
#include "options.h"

namespace tarvish::server {
namespace {

// Without a token only this machine may ask, by name as well as by address.
bool foreign_name_without_token(const Gate& gate, const httplib::Request& req) {
    return !gate.access.token_required() && !is_loopback_host_header(req.get_header_value("Host"));
}

// True when uploads need no credentials or the request carries the right ones.
bool upload_credentials_match(const Gate& gate, const httplib::Request& req) {
    if (!gate.upload_credentials) {
        return true;
    }
    const auto given = basic_credentials(req);
    // Both halves are always compared, so the time taken tells nothing.
    const bool user = given && secrets_equal(given->user, gate.upload_credentials->user);
    const bool password =
        given && secrets_equal(given->password, gate.upload_credentials->password);
    return user && password;
}

// Refuses, with 403, an upload a browser says another site sent, and without upload
// credentials one addressed to a name other than this machine's: a web page must not
// write into the person's ledger. The application sends neither header. Wrong or missing
// credentials are refused with 401.
int refuse_upload(const Gate& gate, const httplib::Request& req, httplib::Response& res) {
    if (sent_from_another_site(req, gate.tls)) {
        answer_error(res, 403, "uploads from another site are refused");
        return 403;
    }
    if (!gate.upload_credentials && !is_loopback_host_header(req.get_header_value("Host"))) {
        answer_error(res, 403, "uploads are taken only at localhost addresses");
        return 403;
    }
    if (!upload_credentials_match(gate, req)) {
        res.set_header("WWW-Authenticate", "Basic realm=\"tarvish upload\", charset=\"UTF-8\"");
        answer_error(res, 401, "upload credentials required");
        return 401;
    }
    return 0;
}

int refuse_ledger(const Gate& gate, bool page, const httplib::Request& req,
                  httplib::Response& res) {
    if (gate.access.allowed(req)) {
        return 0;
    }
    if (basic_credentials(req)) {
        gate.access.penalise(req.remote_addr);
    }
    if (page) {
        res.status = 303;
        res.set_header("Location", "/login?next=" + encode_query_value(req.target));
        return 303;
    }
    res.set_header("WWW-Authenticate", "Basic realm=\"tarvish ledger\", charset=\"UTF-8\"");
    answer_error(res, 401, "the ledger needs the token");
    return 401;
}

std::string to_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The routes as installed, with their patterns compiled once for the "100 Continue" check.
struct Installed {
    Gate gate;
    std::vector<Route> routes;
    std::vector<std::regex> patterns;
};

}  // namespace

Route::Route(Method how, std::string path, Reach who, Handler answer)
    : method(how), pattern(std::move(path)), reach(who), handler(std::move(answer)) {}

Route::Route(Method how, std::string path, Reach who, BodyHandler answer)
    : method(how), pattern(std::move(path)), reach(who), body_handler(std::move(answer)) {}

int refuse(const Gate& gate, Reach reach, const httplib::Request& req, httplib::Response& res) {
    switch (reach) {
        case Reach::public_asset:
            return 0;
        case Reach::upload:
            return refuse_upload(gate, req, res);
        case Reach::loopback_page:
        case Reach::token_page:
        case Reach::token:
            break;
    }
    // A foreign site whose name points at 127.0.0.1 cannot reach the ledger.
    if (foreign_name_without_token(gate, req)) {
        answer_error(res, 403, "this ledger answers only to localhost addresses");
        return 403;
    }
    if (reach == Reach::loopback_page) {
        return 0;
    }
    return refuse_ledger(gate, reach == Reach::token_page, req, res);
}

void RouteTable::install(RequestHandler& http, uint64_t max_body_bytes) const {
    auto installed = std::make_shared<Installed>(Installed{m_gate, m_routes, {}});
    for (const Route& route : m_routes) {
        installed->patterns.emplace_back(route.pattern);
    }
    for (size_t i = 0; i < m_routes.size(); ++i) {
        const Route& route = m_routes[i];
        if (route.body_handler) {
            http.Post(route.pattern,
                      [installed, i](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
                          const Route& own = installed->routes[i];
                          if (refuse(installed->gate, own.reach, req, res) != 0) {
                              // The body was not read, so it must not be taken for a next request.
                              close_connection_after_answer();
                              return;
                          }
                          own.body_handler(req, res, reader);
                      });
            continue;
        }
        auto handler = [installed, i](const httplib::Request& req, httplib::Response& res) {
            const Route& own = installed->routes[i];
            if (refuse(installed->gate, own.reach, req, res) == 0) {
                own.handler(req, res);
            }
        };
        if (route.method == Method::get) {
            http.Get(route.pattern, handler);
        } else {
            http.Post(route.pattern, handler);
        }
    }
    // A client that waits for "100 Continue" learns before it sends the body that its
    // route refuses it or that the body is too large.
    http.set_expect_100_continue_handler(
        [installed, max_body_bytes](const httplib::Request& req, httplib::Response& res) {
            const std::string path = collapse_slashes(req.path);
            const Method method = req.method == "POST" ? Method::post : Method::get;
            for (size_t i = 0; i < installed->routes.size(); ++i) {
                const Route& route = installed->routes[i];
                if (route.method != method || !std::regex_match(path, installed->patterns[i])) {
                    continue;
                }
                if (const int status = refuse(installed->gate, route.reach, req, res)) {
                    close_connection_after_answer();
                    return status;
                }
                break;
            }
            if (const auto length = content_length(req); length && *length > max_body_bytes) {
                answer_error(res, 413,
                             "upload larger than " + std::to_string(max_body_bytes) + " bytes");
                return 413;
            }
            return 100;
        });
}

void answer_error(httplib::Response& res, int status, std::string_view message) {
    res.status = status;
    res.set_content(to_json({{"error", message}}), "application/json");
}

std::optional<uint64_t> content_length(const httplib::Request& req) {
    if (!req.has_header("Content-Length")) {
        return std::nullopt;
    }
    return parse_number(req.get_header_value("Content-Length"));
}

std::string collapse_slashes(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (const char c : path) {
        if (c != '/' || out.empty() || out.back() != '/') {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace tarvish::server
