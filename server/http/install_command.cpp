// The install-bundle command line.

#include "install_command.h"

#include <getopt.h>

#include <cstdio>
#include <optional>
#include <string>

#include "bundle_install.h"
#include "publisher_key.h"
#include "ustar_reader.h"

namespace tarvish::server {
namespace {

// Parses the options, reads the bundle file up to a size limit and hands it with the publisher's
// key to install_bundle(). Nothing is read or installed until the whole command line has been
// accepted. The exit status is 2 for a wrong command line, 1 for a refused bundle and 0 for
// success or help.
constexpr const char* kInstallUsage =
    "Usage: tarvish-upload-server install-bundle --assets-dir DIR --publisher-key HEX FILE\n";

int usage(const std::string& message) {
    std::fprintf(stderr, "tarvish-upload-server: install-bundle: %s\n%s", message.c_str(),
                 kInstallUsage);
    return 2;
}

}  // namespace

int run_install_bundle(int argc, char** argv) {
    // Starting at 256 keeps the ids clear of the characters getopt_long() returns, such as 'h',
    // '?' and ':'.
    enum : int { kAssetsDir = 256, kPublisherKey };
    static const option kOptions[] = {
        {"assets-dir", required_argument, nullptr, kAssetsDir},
        {"publisher-key", required_argument, nullptr, kPublisherKey},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    std::string assets_dir;
    std::optional<PublisherKey> key;
    // Silences getopt's own messages, as usage() prints them. Its position is global, so it is set
    // back to the first argument after argv[0].
    opterr = 0;
    optind = 1;
    for (;;) {
        const int id = getopt_long(argc, argv, ":h", kOptions, nullptr);
        if (id == -1) {
            break;
        }
        if (id == 'h') {
            std::fputs(kInstallUsage, stdout);
            return 0;
        }
        if (id == kAssetsDir) {
            assets_dir = optarg;
        } else if (id == kPublisherKey) {
            auto parsed = parse_publisher_key(optarg);
            if (!parsed) {
                return usage(parsed.error());
            }
            key = std::move(*parsed);
        } else {
            // Reached for both '?' and ':'. The index is held below argc.
            return usage("unknown option or missing value: " +
                         std::string(argv[std::min(optind, argc) - 1]));
        }
    }
    // An empty --assets-dir value counts as missing.
    if (assets_dir.empty() || !key) {
        return usage("--assets-dir and --publisher-key are required");
    }
    if (argc - optind != 1) {
        return usage("give exactly one bundle FILE");
    }
    const std::string file = argv[optind];
    auto archive = read_small_file(file, kMaxBundleBytes);
    if (!archive) {
        std::fprintf(stderr, "tarvish-upload-server: bundle refused: %s\n",
                     archive.error().c_str());
        return 1;
    }
    auto installed = install_bundle(assets_dir, *archive, *key);
    if (!installed) {
        std::fprintf(stderr, "tarvish-upload-server: bundle refused: %s\n",
                     installed.error().c_str());
        return 1;
    }
    std::string ids;
    for (const auto& [id, hashes] : installed->providers) {
        ids += (ids.empty() ? "" : ", ") + id;
    }
    // The temporary string behind c_str() lives until the printf call is done, so the pointer
    // stays valid.
    std::printf("installed bundle version %llu (%s)%s\n",
                static_cast<unsigned long long>(installed->version), ids.c_str(),
                installed->expires ? (", expires " + *installed->expires).c_str() : "");
    return 0;
}

}  // namespace tarvish::server
