#pragma once

// The server's routes, each with who may reach it. The table applies a route's rule
// before its handler runs, and to a client that waits for "100 Continue" before its
// body is read, so that no handler decides access on its own and none can forget to.

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "access.h"
#include "http/httplib_adapter.h"

namespace tarvish::server {

// Who may reach a route. There is no default: every route names its own.
enum class Reach {
    // Anyone: signed provider assets, which the application checks itself.
    public_asset,
    // Without a token only this machine, by name as well as by address, so that a
    // foreign site whose name points at 127.0.0.1 cannot reach it; with a token, anyone
    // (the login form and what it needs).
    loopback_page,
    // As loopback_page, and the token or a session besides when a token is set; a
    // browser without them is sent to log in.
    token_page,
    // As token_page, but a request without them is refused with 401.
    token,
    // Upload credentials when the server has them, else only this machine by name;
    // never a page of another site.
    upload,
};

enum class Method { get, post };

// One route. Its rule is a constructor argument without a default, so a route that
// does not say who may reach it does not build.
struct Route {
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    // A handler that reads the body itself, as it arrives.
    using BodyHandler = std::function<void(const httplib::Request&, httplib::Response&,
                                           const httplib::ContentReader&)>;

    Route(Method how, std::string path, Reach who, Handler answer);
    Route(Method how, std::string path, Reach who, BodyHandler answer);

    Method method;
    std::string pattern;  // a regular expression matched against the whole path
    Reach reach;
    Handler handler;           // set unless body_handler is
    BodyHandler body_handler;  // only for Method::post
};

// What the rules consult: the ledger's token and sessions, and the upload credentials.
struct Gate {
    Access& access;
    std::optional<BasicCredentials> upload_credentials;
    bool tls = false;
};

// Answers a request that `reach` refuses and returns the answer's status; 0 when the
// request may pass.
int refuse(const Gate& gate, Reach reach, const httplib::Request& req, httplib::Response& res);

class RouteTable {
public:
    explicit RouteTable(Gate gate) : m_gate(std::move(gate)) {}

    void add(Route route) { m_routes.push_back(std::move(route)); }
    const std::vector<Route>& routes() const { return m_routes; }

    // Installs every route on `http` behind its rule, and the same rules, with the body
    // limit, for a client that waits for "100 Continue". The routes live as long as `http`.
    void install(RequestHandler& http, uint64_t max_body_bytes) const;

private:
    Gate m_gate;
    std::vector<Route> m_routes;
};

// Answers {"error": message} with `status`.
void answer_error(httplib::Response& res, int status, std::string_view message);

// The announced length of the body, when the request announces one that is a number.
std::optional<uint64_t> content_length(const httplib::Request& req);

// A Server URL typed with a trailing slash gives "//upload" and "//providers/..."; a
// run of slashes in a request path counts as one, as most web servers treat it.
std::string collapse_slashes(std::string_view path);

}  // namespace tarvish::server
