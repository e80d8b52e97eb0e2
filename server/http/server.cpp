// Start-up of tarvish-upload-server, a reference Upload server for tarvish scraper: it
// reads the command line, opens the stores, installs the routes and serves until stopped.

#include "http/server.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "access.h"
#include "app_routes.h"
#include "asset_signer.h"
#include "capture_routes.h"
#include "core/random.h"
#include "folders.h"
#include "http/listener.h"
#include "ledger/ledger.h"
#include "ledger_routes.h"
#include "options.h"
#include "request_log.h"
#include "storage/upload_store.h"

namespace tarvish::server {

int run(int argc, char** argv, const std::function<void(Listener&)>& listening) {
    Options options;
    auto action = parse_options(argc, argv, options);
    if (!action) {
        std::fprintf(stderr, "tarvish-upload-server: %s\n\n%.*s", action.error().c_str(),
                     static_cast<int>(kUsage.size()), kUsage.data());
        return 2;
    }
    if (*action == Action::Help) {
        std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
        return 0;
    }
    if (*action == Action::Version) {
        std::printf("tarvish-upload-server %s\n", TARVISH_VERSION);
        return 0;
    }

    auto key = load_signing_key(options.key_file);
    if (!key) {
        std::fprintf(stderr, "tarvish-upload-server: %s\n", key.error().c_str());
        return 1;
    }
    // A first start makes its folders: the data directory for the owner alone, as it
    // will hold the person's statements; the assets directory readable by all, as
    // everything in it is served to anyone.
    for (const auto& [path, mode, what] : {std::tuple<const std::string&, mode_t, std::string>{
                                               options.data_dir, 0700, "data directory"},
                                           {options.assets_dir, 0755, "assets directory"}}) {
        auto made = ensure_directory(path, mode, what);
        if (!made) {
            std::fprintf(stderr, "tarvish-upload-server: %s\n", made.error().c_str());
            return 1;
        }
        if (*made) {
            std::fprintf(stderr, "tarvish-upload-server: created %s %s (mode %04o)\n", what.c_str(),
                         path.c_str(), static_cast<unsigned>(mode));
        }
    }
    auto store = UploadStore::open(options.data_dir);
    if (!store) {
        std::fprintf(stderr, "tarvish-upload-server: %s\n", store.error().c_str());
        return 1;
    }

    // Signals are taken by one thread with sigwait; every other thread, including
    // the connection threads, inherits the blocked mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const bool tls = !options.tls_cert.empty();
    SslCtxPtr tls_context;
    if (tls) {
        auto context = make_tls_context(options.tls_cert, options.tls_key);
        if (!context) {
            std::fprintf(stderr, "tarvish-upload-server: %s\n", context.error().c_str());
            return 1;
        }
        tls_context = std::move(*context);
    }

    auto listener = Listener::bind(options.host, options.port);
    if (!listener) {
        std::fprintf(stderr, "tarvish-upload-server: cannot listen on %s:%d\n",
                     options.host.c_str(), options.port);
        return 1;
    }
    // The ledger is the person's financial history: off this machine it needs the token.
    const bool loopback = is_loopback_address((*listener)->address());
    if (!loopback && options.token_file.empty()) {
        std::fprintf(stderr,
                     "tarvish-upload-server: --token-file is required when listening on %s, "
                     "which is not a loopback address\n",
                     options.host.c_str());
        return 2;
    }
    // Uploads write into that history, so off this machine they need credentials too.
    if (!loopback && options.upload_credentials_file.empty()) {
        std::fprintf(stderr,
                     "tarvish-upload-server: --upload-credentials-file is required when "
                     "listening on %s, which is not a loopback address\n",
                     options.host.c_str());
        return 2;
    }
    std::string token;
    if (!options.token_file.empty()) {
        auto read = read_secret_file(options.token_file, "the token");
        if (!read) {
            std::fprintf(stderr, "tarvish-upload-server: %s\n", read.error().c_str());
            return 1;
        }
        token = std::move(*read);
        warn_if_readable_by_others(options.token_file, "the token file");
    }
    std::optional<BasicCredentials> upload_credentials;
    if (!options.upload_credentials_file.empty()) {
        auto read = read_credentials_file(options.upload_credentials_file);
        if (!read) {
            std::fprintf(stderr, "tarvish-upload-server: %s\n", read.error().c_str());
            return 1;
        }
        upload_credentials = std::move(*read);
        warn_if_readable_by_others(options.upload_credentials_file, "the upload credentials file");
    }
    auto ledger = ledger::open_ledger(options.database, options.data_dir);
    if (!ledger) {
        std::fprintf(stderr, "tarvish-upload-server: cannot open the ledger: %s\n",
                     ledger.error().c_str());
        return 1;
    }
    // Files stored before the ledger existed, or while it was not running: listed now,
    // before any upload can arrive, and read once the server answers requests.
    auto unread = ledger::unread_files(**ledger, options.data_dir);
    if (!unread) {
        std::fprintf(stderr, "ledger error: %s\n", unread.error().c_str());
    }
    // Form tokens are keyed by a secret of this start; without a random source the
    // server hands out nothing guessable and does not start.
    auto form_secret = random_hex(32);
    if (!form_secret) {
        std::fprintf(stderr, "tarvish-upload-server: cannot make a form secret: %s\n",
                     form_secret.error().c_str());
        return 1;
    }
    Access access(std::move(token), tls, std::move(*form_secret));

    RequestHandler http;
    const uint64_t limit = options.max_upload_bytes;
    http.set_payload_max_length(static_cast<size_t>(limit));
    http.set_logger(log_request);
    http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        // The handler is handed the request as const, but routing reads the very object
        // it owns as mutable; the path is put in its one-slash form before matching.
        const_cast<httplib::Request&>(req).path = collapse_slashes(req.path);
        forget_body_bytes();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // A client that waits for "100 Continue" learns about an oversized body before sending it.
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) {
            answer_error(res, res.status,
                         res.status == 404   ? "not found"
                         : res.status == 413 ? "upload too large"
                                             : "request failed");
        }
    });
    install_app_routes(http, options, std::move(*key), std::move(*store), **ledger,
                       std::move(upload_credentials), tls);
    install_ledger_routes(http, **ledger, access);
    install_capture_routes(http, **ledger, access);

    const bool ipv6 = options.host.find(':') != std::string::npos;
    std::printf("listening on %s://%s%s%s:%d\n", tls ? "https" : "http", ipv6 ? "[" : "",
                options.host.c_str(), ipv6 ? "]" : "", (*listener)->port());
    std::fflush(stdout);
    if (listening) {
        listening(**listener);
    }

    std::atomic<bool> finished = false;
    std::atomic<bool> stopping = false;
    std::thread signal_thread([&] {
        int signal_number = 0;
        sigwait(&stop_signals, &signal_number);
        if (finished) {
            return;
        }
        stopping = true;
        (*listener)->stop();
    });
    // An upload arriving meanwhile is ingested once: the ledger leaves a stored name it
    // already has as it is. A stopping server stops reading between two files.
    std::thread reader([&] {
        if (!unread || unread->empty()) {
            return;
        }
        try {
            auto read = ledger::ingest_stored(**ledger, options.data_dir, *unread,
                                              [&] { return stopping || finished; });
            if (!read) {
                std::fprintf(stderr, "ledger error: %s\n", read.error().c_str());
            }
        } catch (const std::exception& error) {
            std::fprintf(stderr, "ledger error: %s\n", error.what());
        }
    });
    (*listener)->serve(http, tls_context.get(), options.limits);
    finished = true;
    reader.join();
    if (!stopping) {
        pthread_kill(signal_thread.native_handle(), SIGTERM);
    }
    signal_thread.join();
    if (stopping) {
        std::fprintf(stderr, "tarvish-upload-server: stopped\n");
        return 0;
    }
    return 1;
}

}  // namespace tarvish::server
