// The stand-in site of one run and the recorder standing in for the Upload server.

#include "standin.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "core/random.h"

namespace tarvish::replay {
namespace {

// Each server has few clients, one window's page or uploads, so a small pool does.
constexpr size_t kServerThreads = 2;
constexpr size_t kClickedLimit = 64 * 1024;
// Caps the noted clicks and the noted export requests alike, each in its own list.
constexpr size_t kClicksKept = 32;
constexpr size_t kUploadLimit = 256u << 20;
// An upload whose file name starts with this is the script's report, and its arrival is what ends
// a run.
constexpr std::string_view kReportPrefix = "scrape-diagnostics-";

std::unique_ptr<httplib::Server> small_server() {
    auto server = std::make_unique<httplib::Server>();
    server->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    // httplib keeps a worker on an idle connection until this many seconds pass. With two workers,
    // a longer wait would let idle connections hold up new ones, and stop() with them.
    server->set_keep_alive_timeout(1);
    return server;
}

// Takes what it can use: a body that is not a JSON object gives an empty Clicked, which is still
// counted as a click, and words that are not strings are left out.
Clicked read_clicked(const std::string& body) {
    Clicked clicked;
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_object()) {
        return clicked;
    }
    if (auto selector = json.find("selector"); selector != json.end() && selector->is_string()) {
        clicked.selector = selector->get<std::string>();
    }
    if (auto words = json.find("words"); words != json.end() && words->is_array()) {
        for (const auto& word : *words) {
            if (word.is_string()) {
                clicked.words.push_back(word.get<std::string>());
            }
        }
    }
    return clicked;
}

}  // namespace

// The handlers hold a bare pointer to the StandIn, which stays valid because stop() joins the
// server thread before the object goes. On a failure to bind, the destructor cleans up and finds
// no thread to join.
Result<std::unique_ptr<StandIn>> StandIn::start(const Capture& capture, Delivery delivery) {
    std::unique_ptr<StandIn> standin(new StandIn);
    standin->m_server = small_server();
    auto& server = *standin->m_server;
    StandIn* self = standin.get();
    // Page and path are copied into the handler, so that it does not depend on how long `capture`
    // lives.
    const std::string page = served_page(capture, delivery);
    const std::string path = capture.path;
    server.set_payload_max_length(kClickedLimit);
    server.set_pre_routing_handler([self, page, path, delivery](const httplib::Request& request,
                                                                httplib::Response& response) {
        // httplib keeps the query out of `path`, so a GET for the page's own path gets the page
        // whatever its query, and never the CSV.
        if (request.method == "GET" && request.path == path) {
            response.set_content(page, "text/html; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        // The click's report has a body, which only a route handler is given.
        if (request.method == "POST" && request.path == kClickedPath) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        if (request.path == "/favicon.ico") {
            response.status = 404;
            return httplib::Server::HandlerResponse::Handled;
        }
        // Whatever else the page or the script asks for is the export, as a site's export
        // endpoint would answer it.
        {
            // Held only for the note, as the server's workers may answer several requests at once.
            // Past the cap the export is still served.
            std::lock_guard lock(self->m_mutex);
            if (self->m_exports.size() < kClicksKept) {
                self->m_exports.push_back(request.path);
            }
        }
        // Only this mode has the server itself name the answer a download; in the others the CSV
        // comes as plain content.
        if (delivery == Delivery::Attachment) {
            response.set_header("Content-Disposition", "attachment; filename=\"transactions.csv\"");
        }
        response.set_content(std::string(kStubCsv), "text/csv; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    });
    server.Post(std::string(kClickedPath),
                [self](const httplib::Request& request, httplib::Response& response) {
                    std::lock_guard lock(self->m_mutex);
                    if (self->m_clicked.size() < kClicksKept) {
                        self->m_clicked.push_back(read_clicked(request.body));
                    }
                    response.status = 204;
                });
    // Binding here rather than in the thread makes the port known before start() returns, so
    // origin() can be used at once.
    standin->m_port = server.bind_to_any_port("127.0.0.1");
    if (standin->m_port <= 0) {
        return fail("the stand-in site could not listen on 127.0.0.1");
    }
    standin->m_thread = std::thread([self] { self->m_server->listen_after_bind(); });
    return standin;
}

StandIn::~StandIn() {
    stop();
}

// May be called again: finish() stops the site on a thread of its own, and the destructor does so
// once more when that thread lets go of it. The join guards itself with joinable().
void StandIn::stop() {
    if (m_server) {
        m_server->stop();
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

std::string StandIn::origin() const {
    return "http://127.0.0.1:" + std::to_string(m_port);
}

std::vector<Clicked> StandIn::clicked() const {
    std::lock_guard lock(m_mutex);
    return m_clicked;
}

std::vector<std::string> StandIn::export_requests() const {
    std::lock_guard lock(m_mutex);
    return m_exports;
}

Result<std::unique_ptr<Recorder>> Recorder::start(std::function<void(size_t run)> on_report) {
    std::unique_ptr<Recorder> recorder(new Recorder);
    recorder->m_on_report = std::move(on_report);
    recorder->m_server = std::make_unique<httplib::Server>();
    recorder->m_server->set_payload_max_length(kUploadLimit);
    Recorder* self = recorder.get();
    // Each run's address carries a secret, so that no page can send a file in a run's
    // name and pass for its script.
    auto secret = random_hex(16);
    if (!secret) {
        return fail("the recorder has no secret: " + secret.error());
    }
    recorder->m_secret = *secret;
    // The pattern reads `/run/3-` followed by the secret and `/upload` as run 3. Six digits at
    // most keep the number well within what stoul can hold.
    recorder->m_server->Post(R"(/run/(\d{1,6})-([0-9a-f]+)/upload)",
                             [self](const httplib::Request& request, httplib::Response& response) {
                                 // Compared before anything is parsed or stored, so a request with
                                 // another secret leaves no trace in m_files.
                                 if (request.matches[2].str() != self->m_secret) {
                                     response.status = 404;
                                     return;
                                 }
                                 const size_t run = std::stoul(request.matches[1].str());
                                 if (!request.has_file("files")) {
                                     response.status = 400;
                                     response.set_content("no part named files", "text/plain");
                                     return;
                                 }
                                 const auto file = request.get_file_value("files");
                                 const bool report = file.filename.starts_with(kReportPrefix);
                                 {
                                     // The lock ends before the callback below, and the file is
                                     // stored by then, so files() already returns the report when
                                     // finish() asks for it.
                                     std::lock_guard lock(self->m_mutex);
                                     // The list grows as runs report, in whatever order: a first
                                     // upload from run 4 makes five entries, four of them empty.
                                     if (run >= self->m_files.size()) {
                                         self->m_files.resize(run + 1);
                                     }
                                     self->m_files[run].push_back({file.filename, file.content});
                                 }
                                 response.set_content("Stored " + file.filename, "text/plain");
                                 if (report) {
                                     self->m_on_report(run);
                                 }
                             });
    recorder->m_port = recorder->m_server->bind_to_any_port("127.0.0.1");
    if (recorder->m_port <= 0) {
        return fail("the recorder could not listen on 127.0.0.1");
    }
    recorder->m_thread = std::thread([self] { self->m_server->listen_after_bind(); });
    return recorder;
}

// Needs no test for a missing server, since start() creates it before its first way out.
Recorder::~Recorder() {
    m_server->stop();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

// Without `/upload`, which the route above expects after it, so the sender has to add that part.
std::string Recorder::server_url(size_t run) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + "/run/" + std::to_string(run) + "-" +
           m_secret;
}

// Returns a copy made under the lock, as uploads may go on meanwhile. A run that has sent nothing
// may lie past the end of the list and gets an empty one.
std::vector<ReceivedFile> Recorder::files(size_t run) const {
    std::lock_guard lock(m_mutex);
    return run < m_files.size() ? m_files[run] : std::vector<ReceivedFile>{};
}

}  // namespace tarvish::replay
