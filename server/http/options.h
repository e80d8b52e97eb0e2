/*
 * Carries the settings of one start from the command line to the code that acts on them. The
 * server starts from an Options holding the defaults below, lets parse_options fill it, and then
 * reads it in each later step, from making folders to serving. An empty path or an unset
 * publisher_key means the option was not given, and the steps branch on that. The usage text
 * repeats the defaults by hand, so a changed default has to be changed in both places.
 */
#pragma once

// The command line of tarvish-upload-server: its options with their defaults, and the
// usage text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "http/listener.h"
#include "publisher_key.h"

namespace tarvish::server {

// Equals 104857600, the figure kUsage prints. The ull suffix makes the product 64 bits wide, so a
// larger default would not overflow int. The "100 Continue" check refuses only lengths above the
// limit, so a body announced at exactly this size passes it.
constexpr uint64_t kDefaultMaxUploadBytes = 100ull * 1024 * 1024;
constexpr unsigned kDefaultMaxParts = 64;

inline constexpr std::string_view kUsage =
    "Usage: tarvish-upload-server --data-dir DIR --assets-dir DIR --key FILE [options]\n"
    "       tarvish-upload-server --data-dir DIR --assets-dir DIR --publisher-key HEX [options]\n"
    "       tarvish-upload-server install-bundle --assets-dir DIR --publisher-key HEX FILE\n"
    "\n"
    "Stores files posted to /upload and serves signed provider assets.\n"
    "\n"
    "  --listen HOST:PORT        address to listen on (default 127.0.0.1:8787;\n"
    "                            port 0 picks a free port)\n"
    "  --data-dir DIR            directory where uploaded files are stored\n"
    "  --assets-dir DIR          directory holding providers/{id}/manifest.json\n"
    "                            and providers/{id}/download.js\n"
    "  --key FILE                Ed25519 private key (PEM) that signs the assets\n"
    "                            of providers no installed bundle holds\n"
    "  --publisher-key HEX       serve the installed publisher's bundle, whose\n"
    "                            signatures must verify under this public key\n"
    "  --assets-from URL         fetch URL/bundle.tar at start and every\n"
    "                            --assets-every HOURS (default 6) and install it\n"
    "                            (https; plain http only to a loopback host)\n"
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
    // A loopback default lets the server start with neither a token file nor upload credentials;
    // listen() demands both once the bound address is not loopback.
    std::string host = "127.0.0.1";
    // With 0 the real port is known only after binding, so the start message prints the listener's
    // port and not this field.
    int port = 8787;
    std::string data_dir;
    std::string assets_dir;
    // When empty, no signing key is loaded and the server's key stays null.
    std::string key_file;
    std::optional<PublisherKey> publisher_key;
    std::string assets_from;
    // Fractions are taken, so that a short interval can be tried out.
    double assets_every_hours = 6;
    uint64_t max_upload_bytes = kDefaultMaxUploadBytes;
    unsigned max_parts = kDefaultMaxParts;
    ConnectionLimits limits;
    // This field alone decides between HTTP and HTTPS: when it is empty, tls_key is not looked at.
    std::string tls_cert;
    std::string tls_key;
    std::string database;
    std::string token_file;
    std::string upload_credentials_file;
};

// Help and Version end the start with exit status 0 before any folder is made or store opened.
enum class Action { Serve, Help, Version };

// Fills `options` from the command line; fails with the message for a wrong one.
Result<Action> parse_options(int argc, char** argv, Options& options);

// A whole decimal number and nothing else.
std::optional<uint64_t> parse_number(std::string_view text);

}  // namespace tarvish::server
