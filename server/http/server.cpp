// tarvish-upload-server: a reference Upload server for tarvish scraper. It stores
// the files the application uploads and serves signed provider assets.

#include "http/server.h"

#include <fcntl.h>
#include <getopt.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "access.h"
#include "asset_signer.h"
#include "core/random.h"
#include "folders.h"
#include "ledger/ledger.h"
#include "ledger_routes.h"
#include "http/listener.h"
#include "storage/upload_store.h"

namespace tarvish::server {
namespace {

constexpr uint64_t kDefaultMaxUploadBytes = 100ull * 1024 * 1024;
constexpr unsigned kDefaultMaxParts = 64;

constexpr std::string_view kUsage =
    "Usage: tarvish-upload-server --data-dir DIR --assets-dir DIR --key FILE [options]\n"
    "\n"
    "Stores files posted to /upload and serves signed provider assets.\n"
    "\n"
    "  --listen HOST:PORT        address to listen on (default 127.0.0.1:8787;\n"
    "                            port 0 picks a free port)\n"
    "  --data-dir DIR            directory where uploaded files are stored\n"
    "  --assets-dir DIR          directory holding providers/{id}/manifest.json\n"
    "                            and providers/{id}/download.js\n"
    "  --key FILE                Ed25519 private key (PEM) that signs the assets\n"
    "  --max-upload-bytes N      largest accepted request body (default 104857600)\n"
    "  --max-parts N             most parts in one upload (default 64)\n"
    "  --head-timeout SECONDS    time a client has to send a request head (default 10)\n"
    "  --min-body-rate N         slowest accepted body, in bytes per second, after the\n"
    "                            head time-out as grace (default 1024)\n"
    "  --max-client-connections N\n"
    "                            open connections allowed per client address (default 16)\n"
    "  --tls-cert FILE           serve HTTPS with this certificate chain (PEM)\n"
    "  --tls-key FILE            private key of the TLS certificate (PEM)\n"
    "  --database URL            keep the ledger in PostgreSQL (postgresql://...)\n"
    "                            instead of ledger.sqlite3 in the data directory\n"
    "  --token-file FILE         the ledger's pages, exports and API require the token\n"
    "                            on this file's first line (required unless listening\n"
    "                            on a loopback address)\n"
    "  --upload-credentials-file FILE\n"
    "                            uploads require HTTP Basic credentials NAME:SECRET\n"
    "                            from this file's first line\n"
    "  --version                 print the version\n"
    "  --help                    show this text\n";

struct Options {
    std::string host = "127.0.0.1";
    int port = 8787;
    std::string data_dir;
    std::string assets_dir;
    std::string key_file;
    uint64_t max_upload_bytes = kDefaultMaxUploadBytes;
    unsigned max_parts = kDefaultMaxParts;
    ConnectionLimits limits;
    std::string tls_cert;
    std::string tls_key;
    std::string database;
    std::string token_file;
    std::string upload_credentials_file;
};

std::optional<uint64_t> parse_number(std::string_view text) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

Result<void> parse_listen(std::string_view text, Options& options) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return fail("--listen expects HOST:PORT, got \"" + std::string(text) + "\"");
    }
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const auto port = parse_number(text.substr(colon + 1));
    if (host.empty() || !port || *port > 65535) {
        return fail("--listen expects HOST:PORT, got \"" + std::string(text) + "\"");
    }
    options.host = std::string(host);
    options.port = static_cast<int>(*port);
    return {};
}

enum class Action { Serve, Help, Version };

// A positive whole number no larger than limit, for the option named.
Result<uint64_t> positive(std::string_view name, const char* text, uint64_t limit) {
    const auto number = parse_number(text ? text : "");
    if (!number || *number == 0 || *number > limit) {
        return fail(std::string(name) + " expects a positive number, got \"" +
                    std::string(text ? text : "") + "\"");
    }
    return *number;
}

Result<Action> parse_options(int argc, char** argv, Options& options) {
    enum : int {
        kListen = 256,
        kDataDir,
        kAssetsDir,
        kKey,
        kMaxUploadBytes,
        kMaxParts,
        kHeadTimeout,
        kMinBodyRate,
        kMaxClientConnections,
        kTlsCert,
        kTlsKey,
        kDatabase,
        kTokenFile,
        kUploadCredentialsFile,
        kVersion,
    };
    static const option kOptions[] = {
        {"listen", required_argument, nullptr, kListen},
        {"data-dir", required_argument, nullptr, kDataDir},
        {"assets-dir", required_argument, nullptr, kAssetsDir},
        {"key", required_argument, nullptr, kKey},
        {"max-upload-bytes", required_argument, nullptr, kMaxUploadBytes},
        {"max-parts", required_argument, nullptr, kMaxParts},
        {"head-timeout", required_argument, nullptr, kHeadTimeout},
        {"min-body-rate", required_argument, nullptr, kMinBodyRate},
        {"max-client-connections", required_argument, nullptr, kMaxClientConnections},
        {"tls-cert", required_argument, nullptr, kTlsCert},
        {"tls-key", required_argument, nullptr, kTlsKey},
        {"database", required_argument, nullptr, kDatabase},
        {"token-file", required_argument, nullptr, kTokenFile},
        {"upload-credentials-file", required_argument, nullptr, kUploadCredentialsFile},
        {"version", no_argument, nullptr, kVersion},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    optind = 1;
    for (;;) {
        const int previous = optind;
        const int id = getopt_long(argc, argv, ":h", kOptions, nullptr);
        if (id == -1) {
            break;
        }
        // The argument as written, for messages ("--key" or "--key=...").
        std::string written = argv[std::min(previous, argc - 1)];
        written = written.substr(0, written.find('='));
        Result<uint64_t> number = 0;
        switch (id) {
            case 'h':
                return Action::Help;
            case kVersion:
                return Action::Version;
            case ':':
                return fail("missing value for " + written);
            case '?':
                return fail("unknown option " + written);
            case kListen:
                if (auto parsed = parse_listen(optarg, options); !parsed) {
                    return fail(parsed.error());
                }
                break;
            case kDataDir:
                options.data_dir = optarg;
                break;
            case kAssetsDir:
                options.assets_dir = optarg;
                break;
            case kKey:
                options.key_file = optarg;
                break;
            case kMaxUploadBytes:
                number = positive("--max-upload-bytes", optarg, UINT64_MAX);
                if (number) {
                    options.max_upload_bytes = *number;
                }
                break;
            case kMaxParts:
                number = positive("--max-parts", optarg, 1000000);
                if (number) {
                    options.max_parts = static_cast<unsigned>(*number);
                }
                break;
            case kHeadTimeout:
                number = positive("--head-timeout", optarg, 3600);
                if (number) {
                    options.limits.head_timeout = std::chrono::seconds(*number);
                }
                break;
            case kMinBodyRate:
                number = positive("--min-body-rate", optarg, 1ull << 40);
                if (number) {
                    options.limits.min_body_bytes_per_second = *number;
                }
                break;
            case kMaxClientConnections:
                number = positive("--max-client-connections", optarg, 100000);
                if (number) {
                    options.limits.max_connections_per_client = static_cast<unsigned>(*number);
                    options.limits.max_connections = std::max(
                        options.limits.max_connections, options.limits.max_connections_per_client);
                }
                break;
            case kTlsCert:
                options.tls_cert = optarg;
                break;
            case kDatabase:
                options.database = optarg;
                break;
            case kTokenFile:
                options.token_file = optarg;
                break;
            case kUploadCredentialsFile:
                options.upload_credentials_file = optarg;
                break;
            case kTlsKey:
                options.tls_key = optarg;
                break;
            default:
                return fail("unknown option " + written);
        }
        if (!number) {
            return fail(number.error());
        }
    }
    if (optind < argc) {
        return fail("unexpected argument " + std::string(argv[optind]));
    }
    if (options.data_dir.empty() || options.assets_dir.empty() || options.key_file.empty()) {
        return fail("--data-dir, --assets-dir and --key are required");
    }
    if (options.tls_cert.empty() != options.tls_key.empty()) {
        return fail("--tls-cert and --tls-key go together");
    }
    return Action::Serve;
}

std::string to_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void answer_error(httplib::Response& res, int status, std::string_view message) {
    res.status = status;
    res.set_content(to_json({{"error", message}}), "application/json");
}

// Keeps request paths in the log on one line and free of terminal escapes.
std::string printable(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<uint8_t>(c);
        if (byte > 0x20 && byte < 0x7F && byte != '%') {
            out += c;
        } else {
            out += '%';
            out += kDigits[byte >> 4];
            out += kDigits[byte & 0x0F];
        }
    }
    return out;
}

// Body bytes counted by the upload handler on this worker thread, logged for requests
// that announce no Content-Length.
// A Server URL typed with a trailing slash gives "//upload" and "//providers/..."; a
// run of slashes in a request path counts as one, as most web servers treat it.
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

thread_local std::optional<uint64_t> t_body_bytes;

void log_request(const httplib::Request& req, const httplib::Response& res) {
    std::string in = "-";
    if (req.has_header("Content-Length")) {
        in = printable(req.get_header_value("Content-Length"));
    } else if (t_body_bytes) {
        in = std::to_string(*t_body_bytes);
    }
    t_body_bytes.reset();
    note_answer_status(res.status);
    // A streamed answer's size is not known here: its route names a cut or a client gone.
    const std::string out = res.get_header_value("Transfer-Encoding") == "chunked"
                                ? "chunked"
                                : std::to_string(res.body.size());
    const std::string line = printable(req.remote_addr) + " " + printable(req.method) + " " +
                             printable(req.path) + " " + std::to_string(res.status) + " in=" + in +
                             " out=" + out + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Reads a whole regular file; nullopt when it does not exist or is not a regular file.
Result<std::optional<std::string>> read_asset(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::optional<std::string>();
        }
        return fail("cannot open " + path + ": " + std::strerror(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::optional<std::string>();
    }
    std::string body;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail("cannot read " + path + ": " + std::strerror(errno));
        }
        if (got == 0) {
            break;
        }
        body.append(buffer, static_cast<size_t>(got));
    }
    return std::optional<std::string>(std::move(body));
}

std::optional<uint64_t> content_length(const httplib::Request& req) {
    if (!req.has_header("Content-Length")) {
        return std::nullopt;
    }
    return parse_number(req.get_header_value("Content-Length"));
}

struct Server {
    Options options;
    PkeyPtr key;
    UploadStore store;
    ledger::Ledger& ledger;
    std::optional<BasicCredentials> upload_credentials;
    bool tls = false;

    // Refuses, with 403, an upload a browser says another site sent, and without upload
    // credentials one addressed to a name other than this machine's: a web page must not
    // write into the person's ledger. The application sends neither header.
    bool upload_from_this_site(const httplib::Request& req, httplib::Response& res) const {
        if (sent_from_another_site(req, tls)) {
            answer_error(res, 403, "uploads from another site are refused");
            return false;
        }
        if (!upload_credentials && !is_loopback_host_header(req.get_header_value("Host"))) {
            answer_error(res, 403, "uploads are taken only at localhost addresses");
            return false;
        }
        return true;
    }

    // True when uploads need no credentials or the request carries the right ones.
    bool upload_allowed(const httplib::Request& req) const {
        if (!upload_credentials) {
            return true;
        }
        const auto given = basic_credentials(req);
        // Both halves are always compared, so the time taken tells nothing.
        const bool user = given && secrets_equal(given->user, upload_credentials->user);
        const bool password = given && secrets_equal(given->password, upload_credentials->password);
        return user && password;
    }

    static void refuse_upload(httplib::Response& res) {
        res.set_header("WWW-Authenticate", "Basic realm=\"tarvish upload\", charset=\"UTF-8\"");
        answer_error(res, 401, "upload credentials required");
    }

    // Hands a stored file to the ledger; the upload stands even when this fails.
    void ingest(const StoredFile& file) {
        ledger::UploadRecord record;
        record.stored_name = file.name;
        record.original_name = file.original_name;
        record.bytes = file.bytes;
        record.received_at = utc_now();
        record.path = std::filesystem::path(options.data_dir) / file.name;
        if (auto outcome = ledger::ingest_upload(ledger, record); !outcome) {
            std::fprintf(stderr, "ledger error: %s: %s\n", printable(file.name).c_str(),
                         outcome.error().c_str());
        }
    }

    void serve_asset(const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.matches[1];
        const std::string file = req.matches[2];
        if (!is_valid_provider_id(id)) {
            answer_error(res, 404, "not found");
            return;
        }
        // Read and signed on every request, so an edited asset is served with a fresh signature.
        auto body = read_asset(options.assets_dir + "/providers/" + id + "/" + file);
        if (!body) {
            std::fprintf(stderr, "asset error: %s\n", body.error().c_str());
            answer_error(res, 500, "cannot read asset");
            return;
        }
        if (!*body) {
            answer_error(res, 404, "not found");
            return;
        }
        auto signature = sign_base64(key.get(), **body);
        if (!signature) {
            std::fprintf(stderr, "asset error: %s\n", signature.error().c_str());
            answer_error(res, 500, "cannot sign asset");
            return;
        }
        res.set_header("x-signature", *signature);
        res.set_content(std::move(**body), file == "manifest.json"
                                               ? "application/json"
                                               : "text/javascript; charset=utf-8");
    }

    void receive_upload(const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader) {
        if (!upload_from_this_site(req, res)) {
            close_connection_after_answer();
            return;
        }
        if (!upload_allowed(req)) {
            close_connection_after_answer();
            refuse_upload(res);
            return;
        }
        const uint64_t limit = options.max_upload_bytes;
        uint64_t received = 0;
        // The library refuses to read a body whose Content-Length exceeds the limit.
        const auto announced = content_length(req);
        bool too_large = announced && *announced > limit;
        const auto count = [&](size_t size) {
            received += size;
            too_large = too_large || received > limit;
            return !too_large;
        };
        if (!req.is_multipart_form_data()) {
            reader([&](const char*, size_t size) { return count(size); });
            t_body_bytes = received;
            if (too_large) {
                answer_error(res, 413, "upload larger than " + std::to_string(limit) + " bytes");
            } else {
                answer_error(res, 400, "expected a multipart/form-data body");
            }
            return;
        }

        std::vector<PendingFile> files;
        bool in_file_part = false;
        std::string io_error;
        unsigned parts = 0;
        bool too_many_parts = false;
        const bool parsed = reader(
            [&](const httplib::MultipartFormData& part) {
                in_file_part = false;
                // Each part costs a file and its sidecar; past the cap nothing more is read.
                if (++parts > options.max_parts) {
                    too_many_parts = true;
                    return false;
                }
                if (part.name != "files") {
                    return true;
                }
                auto pending = store.begin(part.filename, part.content_type);
                if (!pending) {
                    io_error = pending.error();
                    return false;
                }
                files.push_back(std::move(*pending));
                in_file_part = true;
                return true;
            },
            [&](const char* data, size_t size) {
                if (!count(size)) {
                    return false;
                }
                if (in_file_part) {
                    if (auto written = store.write(files.back(), data, size); !written) {
                        io_error = written.error();
                        return false;
                    }
                }
                return true;
            });
        t_body_bytes = received;

        if (too_large || too_many_parts || !io_error.empty() || !parsed || files.empty()) {
            for (auto& file : files) {
                store.discard(file);
            }
            close_connection_after_answer();
            if (too_large) {
                answer_error(res, 413, "upload larger than " + std::to_string(limit) + " bytes");
            } else if (too_many_parts) {
                answer_error(
                    res, 413,
                    "upload has more than " + std::to_string(options.max_parts) + " parts");
            } else if (!io_error.empty()) {
                std::fprintf(stderr, "upload error: %s\n", io_error.c_str());
                answer_error(res, 500, "cannot store upload");
            } else if (!parsed) {
                answer_error(res, 400, "malformed multipart/form-data body");
            } else {
                answer_error(res, 400, "no \"files\" part in the upload");
            }
            return;
        }

        nlohmann::json stored = nlohmann::json::array();
        for (size_t i = 0; i < files.size(); ++i) {
            auto committed = store.commit(files[i], req.remote_addr);
            if (!committed) {
                std::fprintf(stderr, "upload error: %s\n", committed.error().c_str());
                for (size_t j = i; j < files.size(); ++j) {
                    store.discard(files[j]);
                }
                res.status = 500;
                res.set_content(to_json({{"error", "cannot store upload"}, {"stored", stored}}),
                                "application/json");
                return;
            }
            ingest(*committed);
            stored.push_back({{"field", "files"},
                              {"original", lossy_utf8(committed->original_name)},
                              {"name", committed->name},
                              {"bytes", committed->bytes}});
        }
        res.set_content(to_json({{"stored", stored}}), "application/json");
    }
};

}  // namespace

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

    Server server{
        options, std::move(*key), std::move(*store), **ledger, std::move(upload_credentials), tls};
    RequestHandler http;
    const uint64_t limit = options.max_upload_bytes;
    http.set_payload_max_length(static_cast<size_t>(limit));
    http.set_logger(log_request);
    http.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        // The handler is handed the request as const, but routing reads the very object
        // it owns as mutable; the path is put in its one-slash form before matching.
        const_cast<httplib::Request&>(req).path = collapse_slashes(req.path);
        t_body_bytes.reset();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // A client that waits for "100 Continue" learns about an oversized body before sending it.
    http.set_expect_100_continue_handler(
        [limit, &server](const httplib::Request& req, httplib::Response& res) {
            if (collapse_slashes(req.path) == "/upload" && !server.upload_from_this_site(req, res)) {
                return 403;
            }
            if (collapse_slashes(req.path) == "/upload" && !server.upload_allowed(req)) {
                Server::refuse_upload(res);
                return 401;
            }
            if (const auto length = content_length(req); length && *length > limit) {
                answer_error(res, 413, "upload larger than " + std::to_string(limit) + " bytes");
                return 413;
            }
            return 100;
        });
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) {
            answer_error(res, res.status,
                         res.status == 404   ? "not found"
                         : res.status == 413 ? "upload too large"
                                             : "request failed");
        }
    });
    http.Get(R"(/providers/([^/]*)/(manifest\.json|download\.js))",
             [&server](const httplib::Request& req, httplib::Response& res) {
                 server.serve_asset(req, res);
             });
    http.Post("/upload", [&server](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
        server.receive_upload(req, res, reader);
    });

    install_ledger_routes(http, **ledger, access);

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
