// Start-up of tarvish-upload-server, a reference Upload server for tarvish scraper: it
// reads the command line, opens the stores, installs the routes and serves until stopped.

#include "http/server.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "access.h"
#include "asset_signer.h"
#include "bundle_feed.h"
#include "core/random.h"
#include "core/try.h"
#include "folders.h"
#include "http/listener.h"
#include "install_command.h"
#include "ledger/ledger.h"
#include "options.h"
#include "request_log.h"
#include "route_table.h"
#include "routes.h"
#include "storage/upload_store.h"

namespace tarvish::server {
namespace {

constexpr std::string_view kName = "tarvish-upload-server";

// Why the server does not start, or what it printed instead (help, version): the exit
// status and the words. A plain error string converts to it, as a failure with status 1,
// so that each step of the start passes its error up through TARVISH_TRY.
struct Exit {
    Exit(std::string words, int exit_status = 1) : message(std::move(words)), status(exit_status) {}

    std::string message;  // after the program's name on standard error; whole on standard output
    int status = 1;       // 0: the message goes to standard output
    bool with_usage = false;
};

template <class T>
using Step = std::expected<T, Exit>;

// The step's error, if any, after a prefix that says what failed.
template <class T>
Result<T> prefixed(std::string_view prefix, Result<T> step) {
    if (!step) {
        return fail(std::string(prefix) + step.error());
    }
    return step;
}

// Everything a started server holds, in the order it was made.
struct Started {
    Options options;
    PkeyPtr key;
    std::optional<UploadStore> store;  // set by the time the server serves
    sigset_t stop_signals{};
    SslCtxPtr tls_context;
    std::unique_ptr<Listener> listener;
    std::string token;
    std::optional<BasicCredentials> upload_credentials;
    ledger::LedgerPtr ledger;
    Result<std::vector<std::string>> unread = std::vector<std::string>();
    std::string form_secret;

    bool tls() const { return !options.tls_cert.empty(); }
};

Step<Options> command_line(int argc, char** argv) {
    Options options;
    auto action = parse_options(argc, argv, options);
    if (!action) {
        Exit exit(action.error(), 2);
        exit.with_usage = true;
        return std::unexpected(std::move(exit));
    }
    if (*action == Action::Help) {
        return std::unexpected(Exit(std::string(kUsage), 0));
    }
    if (*action == Action::Version) {
        return std::unexpected(Exit(std::string(kName) + " " + TARVISH_VERSION + "\n", 0));
    }
    return options;
}

// A first start makes its folders: the data directory for the owner alone, as it will
// hold the person's statements; the assets directory readable by all, as everything in
// it is served to anyone.
Result<void> make_folders(const Options& options) {
    for (const auto& [path, mode, what] : {std::tuple<const std::string&, mode_t, std::string>{
                                               options.data_dir, 0700, "data directory"},
                                           {options.assets_dir, 0755, "assets directory"}}) {
        if (TARVISH_TRY(ensure_directory(path, mode, what))) {
            std::fprintf(stderr, "%s: created %s %s (mode %04o)\n", kName.data(), what.c_str(),
                         path.c_str(), static_cast<unsigned>(mode));
        }
    }
    return {};
}

// Signals are taken by one thread with sigwait; every other thread, including the
// connection threads, inherits the blocked mask.
sigset_t block_stop_signals() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return stop_signals;
}

Result<SslCtxPtr> tls_context(const Options& options) {
    if (options.tls_cert.empty()) {
        return SslCtxPtr();
    }
    return make_tls_context(options.tls_cert, options.tls_key);
}

Step<std::unique_ptr<Listener>> listen(const Options& options) {
    auto listener = Listener::bind(options.host, options.port);
    if (!listener) {
        return std::unexpected(
            Exit("cannot listen on " + options.host + ":" + std::to_string(options.port)));
    }
    // The ledger is the person's financial history: off this machine it needs the token,
    // and uploads, which write into that history, need credentials.
    if (!is_loopback_address((*listener)->address())) {
        for (const auto& [file, flag] :
             {std::pair{&options.token_file, "--token-file"},
              {&options.upload_credentials_file, "--upload-credentials-file"}}) {
            if (file->empty()) {
                return std::unexpected(Exit(std::string(flag) + " is required when listening on " +
                                                options.host + ", which is not a loopback address",
                                            2));
            }
        }
    }
    return std::move(*listener);
}

Result<std::string> read_token(const Options& options) {
    if (options.token_file.empty()) {
        return std::string();
    }
    auto token = TARVISH_TRY(read_secret_file(options.token_file, "the token"));
    warn_if_readable_by_others(options.token_file, "the token file");
    return token;
}

Result<std::optional<BasicCredentials>> read_upload_credentials(const Options& options) {
    if (options.upload_credentials_file.empty()) {
        return std::optional<BasicCredentials>();
    }
    auto credentials = TARVISH_TRY(read_credentials_file(options.upload_credentials_file));
    warn_if_readable_by_others(options.upload_credentials_file, "the upload credentials file");
    return std::optional<BasicCredentials>(std::move(credentials));
}

// Each step in turn; the first that fails ends the start.
Step<Started> start(int argc, char** argv) {
    Started started;
    started.options = TARVISH_TRY(command_line(argc, argv));
    const Options& options = started.options;
    // With only the publisher's key the server holds no secret: it serves what was signed.
    if (!options.key_file.empty()) {
        started.key = TARVISH_TRY(load_signing_key(options.key_file));
    }
    TARVISH_TRY(make_folders(options));
    started.store = TARVISH_TRY(UploadStore::open(options.data_dir));
    started.stop_signals = block_stop_signals();
    started.tls_context = TARVISH_TRY(tls_context(options));
    started.listener = TARVISH_TRY(listen(options));
    started.token = TARVISH_TRY(read_token(options));
    started.upload_credentials = TARVISH_TRY(read_upload_credentials(options));
    started.ledger = TARVISH_TRY(prefixed("cannot open the ledger: ",
                                          ledger::open_ledger(options.database, options.data_dir)));
    // Files stored before the ledger existed, or while it was not running: listed now,
    // before any upload can arrive, and read once the server answers requests.
    started.unread = ledger::unread_files(*started.ledger, options.data_dir);
    if (!started.unread) {
        std::fprintf(stderr, "ledger error: %s\n", started.unread.error().c_str());
    }
    // Form tokens are keyed by a secret of this start; without a random source the
    // server hands out nothing guessable and does not start.
    started.form_secret = TARVISH_TRY(prefixed("cannot make a form secret: ", random_hex(32)));
    return started;
}

int report(const Exit& exit) {
    if (exit.status == 0) {
        std::fwrite(exit.message.data(), 1, exit.message.size(), stdout);
    } else {
        std::fprintf(stderr, "%s: %s\n", kName.data(), exit.message.c_str());
        if (exit.with_usage) {
            std::fprintf(stderr, "\n%.*s", static_cast<int>(kUsage.size()), kUsage.data());
        }
    }
    return exit.status;
}

// Answers requests until a stop signal or the listener's stop; the exit status.
int serve(Started& started, const std::function<void(Listener&)>& listening) {
    const Options& options = started.options;
    const bool tls = started.tls();
    Listener& listener = *started.listener;
    ledger::Ledger& ledger = *started.ledger;
    const auto& unread = started.unread;
    Access access(std::move(started.token), tls, std::move(started.form_secret));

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
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) {
            answer_error(res, res.status,
                         res.status == 404   ? "not found"
                         : res.status == 413 ? "upload too large"
                                             : "request failed");
        }
    });
    RouteTable routes(Gate{access, std::move(started.upload_credentials), tls});
    install_routes(routes, options, std::move(started.key), std::move(*started.store), ledger,
                   access);
    routes.install(http, limit);

    const bool ipv6 = options.host.find(':') != std::string::npos;
    std::printf("listening on %s://%s%s%s:%d\n", tls ? "https" : "http", ipv6 ? "[" : "",
                options.host.c_str(), ipv6 ? "]" : "", listener.port());
    std::fflush(stdout);
    if (listening) {
        listening(listener);
    }
    // Stopped and joined when the server returns.
    const BundleFeed feed(options);

    std::atomic<bool> finished = false;
    std::atomic<bool> stopping = false;
    std::thread signal_thread([&] {
        int signal_number = 0;
        sigwait(&started.stop_signals, &signal_number);
        if (finished) {
            return;
        }
        stopping = true;
        listener.stop();
    });
    // An upload arriving meanwhile is ingested once: the ledger leaves a stored name it
    // already has as it is. A stopping server stops reading between two files.
    std::thread reader([&] {
        if (!unread || unread->empty()) {
            return;
        }
        try {
            auto read = ledger::ingest_stored(ledger, options.data_dir, *unread,
                                              [&] { return stopping || finished; });
            if (!read) {
                std::fprintf(stderr, "ledger error: %s\n", read.error().c_str());
            }
        } catch (const std::exception& error) {
            std::fprintf(stderr, "ledger error: %s\n", error.what());
        }
    });
    listener.serve(http, started.tls_context.get(), options.limits);
    finished = true;
    reader.join();
    if (!stopping) {
        pthread_kill(signal_thread.native_handle(), SIGTERM);
    }
    signal_thread.join();
    if (stopping) {
        std::fprintf(stderr, "%s: stopped\n", kName.data());
        return 0;
    }
    return 1;
}

}  // namespace

int run(int argc, char** argv, const std::function<void(Listener&)>& listening) {
    if (argc > 1 && std::string_view(argv[1]) == "install-bundle") {
        return run_install_bundle(argc - 1, argv + 1);
    }
    auto started = start(argc, argv);
    if (!started) {
        return report(started.error());
    }
    return serve(*started, listening);
}

}  // namespace tarvish::server
