// Reading the command line of tarvish-upload-server into its options.

#include "options.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>

#include "core/try.h"

namespace tarvish::server {
namespace {

// Turns the command line into Options and the Action to carry out, or into an error text.
// parse_options walks the arguments once, checks each value as it is read, and tests the
// combinations after the loop. Numbers go through parse_number, to which positive adds a range,
// and TARVISH_TRY hands a helper's failure straight to the caller. Options are filled in as the
// walk proceeds, so after a failure they may be half set and should not be used.
Result<void> parse_listen(std::string_view text, Options& options) {
    // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:8080"
    // gives host "::1", without the brackets, and port 8080.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return fail("--listen expects HOST:PORT, got \"" + std::string(text) + "\"");
    }
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const auto port = parse_number(text.substr(colon + 1));
    // Port 0 is let through, which leaves the choice of a port to the system when the socket is
    // bound.
    if (host.empty() || !port || *port > 65535) {
        return fail("--listen expects HOST:PORT, got \"" + std::string(text) + "\"");
    }
    options.host = std::string(host);
    options.port = static_cast<int>(*port);
    return {};
}

// A positive whole number no larger than limit, for the option named.
Result<uint64_t> positive(std::string_view name, const char* text, uint64_t limit) {
    // A null text is read as an empty one, which parse_number refuses.
    const auto number = parse_number(text ? text : "");
    if (!number || *number == 0 || *number > limit) {
        return fail(std::string(name) + " expects a positive number, got \"" +
                    std::string(text ? text : "") + "\"");
    }
    return *number;
}

}  // namespace

// The whole text must be digits that fit 64 bits. "80a" leaves a rest, "-1" has no valid start for
// an unsigned number, and 2^64 is out of range; each gives nullopt, as does an empty text.
std::optional<uint64_t> parse_number(std::string_view text) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

Result<Action> parse_options(int argc, char** argv, Options& options) {
    // The ids start above the values of a char, so they cannot collide with the 'h', ':' and '?'
    // that getopt_long also returns.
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
        kPublisherKey,
        kAssetsFrom,
        kAssetsEvery,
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
        {"publisher-key", required_argument, nullptr, kPublisherKey},
        {"assets-from", required_argument, nullptr, kAssetsFrom},
        {"assets-every", required_argument, nullptr, kAssetsEvery},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // getopt prints nothing itself, since the messages are returned to the caller. Setting optind
    // starts at the first argument even if getopt was used before in this process.
    opterr = 0;
    optind = 1;
    for (;;) {
        // getopt_long moves optind past what it reads, so the index is kept here to quote the
        // argument in a message.
        const int previous = optind;
        // The leading colon in ":h" makes a missing value come back as ':' instead of '?', so the
        // two get different messages.
        const int id = getopt_long(argc, argv, ":h", kOptions, nullptr);
        if (id == -1) {
            break;
        }
        // The argument as written, for messages ("--key" or "--key=...").
        std::string written = argv[std::min(previous, argc - 1)];
        // "--foo=1" is quoted as "--foo". Without an equals sign, find returns npos and substr
        // keeps the whole text.
        written = written.substr(0, written.find('='));
        switch (id) {
            // Returns at once, as --version does, so neither needs the required options; arguments
            // after it are not looked at.
            case 'h':
                return Action::Help;
            case kVersion:
                return Action::Version;
            case ':':
                return fail("missing value for " + written);
            case '?':
                return fail("unknown option " + written);
            case kListen:
                TARVISH_TRY(parse_listen(optarg, options));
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
                // With this limit, any number that parses is accepted except zero.
                options.max_upload_bytes =
                    TARVISH_TRY(positive("--max-upload-bytes", optarg, UINT64_MAX));
                break;
            case kMaxParts:
                // The limit of a million also makes the cast to unsigned lossless.
                options.max_parts =
                    static_cast<unsigned>(TARVISH_TRY(positive("--max-parts", optarg, 1000000)));
                break;
            case kHeadTimeout:
                options.limits.head_timeout =
                    std::chrono::seconds(TARVISH_TRY(positive("--head-timeout", optarg, 3600)));
                break;
            case kMinBodyRate:
                options.limits.min_body_bytes_per_second =
                    TARVISH_TRY(positive("--min-body-rate", optarg, 1ull << 40));
                break;
            case kMaxClientConnections: {
                const uint64_t number =
                    TARVISH_TRY(positive("--max-client-connections", optarg, 100000));
                options.limits.max_connections_per_client = static_cast<unsigned>(number);
                // The total is raised when needed, so that one client can really reach its own
                // limit. With a total of 64, a value of 200 lifts it to 200, while a value of 10
                // leaves it at 64.
                options.limits.max_connections = std::max(
                    options.limits.max_connections, options.limits.max_connections_per_client);
            } break;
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
            case kPublisherKey:
                options.publisher_key = TARVISH_TRY(parse_publisher_key(optarg));
                break;
            case kAssetsFrom:
                options.assets_from = optarg;
                break;
            case kAssetsEvery: {
                // end shows how far strtod got: at the start there was no number, and before the
                // end of the text there is a rest, as in "2h". "0.5" means 30 minutes. The lower
                // bound is written as a negated >= so that NaN, which fails every comparison, is
                // refused too.
                char* end = nullptr;
                const double hours = std::strtod(optarg, &end);
                // One second at the least, a year at the most.
                if (end == optarg || *end != '\0' || !(hours >= 1.0 / 3600) || hours > 8760) {
                    return fail("--assets-every expects a number of hours, got \"" +
                                std::string(optarg) + "\"");
                }
                options.assets_every_hours = hours;
                break;
            }
            default:
                return fail("unknown option " + written);
        }
    }
    // What remains are words that belong to no option; getopt_long has left them from optind
    // onwards.
    if (optind < argc) {
        return fail("unexpected argument " + std::string(argv[optind]));
    }
    // Either a key file or a publisher key will do; the two directories are needed in every case.
    if (options.data_dir.empty() || options.assets_dir.empty() ||
        (options.key_file.empty() && !options.publisher_key)) {
        return fail("--data-dir, --assets-dir and --key are required");
    }
    if (!options.assets_from.empty() && !options.publisher_key) {
        return fail("--assets-from needs --publisher-key");
    }
    // The two differ only when exactly one was given; both or neither is accepted.
    if (options.tls_cert.empty() != options.tls_key.empty()) {
        return fail("--tls-cert and --tls-key go together");
    }
    return Action::Serve;
}

}  // namespace tarvish::server
