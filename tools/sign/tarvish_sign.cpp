// tarvish-sign: makes the Ed25519 key pair for provider assets, signs asset files and
// checks signatures with the application's own verification code.

#include <fcntl.h>
#include <getopt.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bundle.h"
#include "core/base64.h"
#include "core/hex.h"
#include "core/openssl_ptr.h"
#include "core/result.h"
#include "core/unique_fd.h"
#include "providers/providers.h"
#include "providers/public_key.h"

namespace {

using tarvish::fail;
using tarvish::Result;

constexpr int kExitOk = 0;
// Kept apart from bad input so that a calling script can tell a signature that failed from a
// mistyped option or an unreadable file.
constexpr int kExitRejected = 1;
constexpr int kExitBadInput = 2;

constexpr std::string_view kUsage =
    "Usage:\n"
    "  tarvish-sign keygen --out FILE\n"
    "      Writes a new Ed25519 private key to FILE (PEM, mode 0600, never overwrites)\n"
    "      and prints its public key as 64 hexadecimal digits, the value that the build\n"
    "      setting TARVISH_ASSET_PUBLIC_KEY takes.\n"
    "  tarvish-sign sign --key FILE ASSET\n"
    "      Prints the standard base64 Ed25519 signature of ASSET's exact bytes, the value\n"
    "      that the x-signature response header carries.\n"
    "  tarvish-sign verify --public-key HEX --signature B64 ASSET\n"
    "      Checks B64 over ASSET's bytes against the key with the application's own\n"
    "      verification; prints OK and exits 0, or prints the reason and exits 1.\n"
    "  tarvish-sign bundle --key FILE --version N [--expires YYYY-MM-DD] --out FILE DIR\n"
    "      Writes a signed bundle of every provider in DIR/providers/{id}/ (manifest.json\n"
    "      and download.js) to FILE: a ustar archive with each file's signature and a\n"
    "      signed index, for tarvish-upload-server install-bundle or its feed.\n"
    "  tarvish-sign --help\n"
    "  tarvish-sign --version\n"
    "\n"
    "Exit status: 0 success, 1 signature rejected, 2 bad usage or input.\n";

using tarvish::UniqueFd;
using tarvish::openssl::Bio;
using tarvish::openssl::DigestContext;
using tarvish::openssl::Pkey;
using tarvish::openssl::PkeyContext;

// For mistakes in the command line itself, with a pointer to the help. The precision in the format
// is needed because a string_view need not end in a zero byte.
int usage_error(std::string_view message) {
    std::fprintf(stderr, "tarvish-sign: %.*s\nTry 'tarvish-sign --help'.\n",
                 static_cast<int>(message.size()), message.data());
    return kExitBadInput;
}

// For a sound command line whose files or keys cannot be used: the same exit status as
// usage_error, without the pointer to the help.
int input_error(std::string_view message) {
    std::fprintf(stderr, "tarvish-sign: %.*s\n", static_cast<int>(message.size()), message.data());
    return kExitBadInput;
}

// Takes the oldest entry in OpenSSL's error queue, where the first failure was noted, and empties
// the rest so that they cannot be mistaken for the cause of a later error.
std::string openssl_reason() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return "unknown OpenSSL error";
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Reads to the end of the file instead of relying on the size from fstat, so a pipe such as
// /dev/stdin works as well as a regular file. An empty file gives an empty vector, not an error.
Result<std::vector<uint8_t>> read_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return fail("cannot open " + path + ": " + std::strerror(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return fail("cannot read " + path + ": " + std::strerror(errno));
    }
    // Opening a directory for reading succeeds, so it takes the file type to give this plain
    // message before a read fails.
    if (S_ISDIR(info.st_mode)) {
        return fail("cannot read " + path + ": is a directory");
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        // A signal that arrives before any data ends the read with EINTR; nothing was lost, so it
        // is simply tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail("cannot read " + path + ": " + std::strerror(errno));
        }
        if (n == 0) {
            return bytes;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
}

// Options of the form "--name VALUE" (or "--name=VALUE") and positional arguments, in
// any order, after the command word.
struct ParsedArgs {
    // Keyed by the full spelling with its dashes, such as "--key", however the option was written
    // on the command line.
    std::map<std::string, std::string> options;
    std::vector<std::string> positional;
};

// Options in `known` are required and those in `optional` may be left out. An option outside both
// lists, one given twice and one without a value are errors, which callers pass to usage_error. An
// empty value, as in "--out=", counts as given, so a caller that cannot use one must test for it.
Result<ParsedArgs> parse_args(int argc, char** argv, std::initializer_list<std::string_view> known,
                              std::initializer_list<std::string_view> optional = {}) {
    std::vector<std::string> names;
    for (auto name : known) {
        // getopt_long wants names without the leading dashes; they are put back when a match is
        // stored.
        names.emplace_back(name.substr(2));
    }
    for (auto name : optional) {
        names.emplace_back(name.substr(2));
    }
    // The table points into the strings of `names`, so that vector has to be complete before this
    // loop and must not change while getopt runs.
    std::vector<option> table;
    for (size_t i = 0; i < names.size(); ++i) {
        // getopt_long returns this index for a match. It has to stay below 58, the code of ':', or
        // an option would be taken for one of getopt's two error results; the commands here have
        // four options at most.
        table.push_back({names[i].c_str(), required_argument, nullptr, static_cast<int>(i)});
    }
    // The all-zero entry is how getopt_long finds the end of the table.
    table.push_back({nullptr, 0, nullptr, 0});

    ParsedArgs parsed;
    // The command word stands where getopt expects the program name; optind 0 starts
    // getopt afresh.
    const int count = argc - 1;
    char** words = argv + 1;
    optind = 0;
    // Keeps getopt from printing messages of its own; the callers print the error returned here.
    opterr = 0;
    for (;;) {
        // The leading colon makes a missing value come back as ':' instead of '?', so the two
        // mistakes get different messages. GNU getopt also accepts an unambiguous prefix of a long
        // name, and the index still leads to the full one.
        const int found = getopt_long(count, words, ":", table.data(), nullptr);
        if (found == -1) {
            break;
        }
        // The element just read, whatever getopt's reordering did before it.
        const std::string word = words[optind - 1];
        if (found == '?') {
            // For "--colour=red" the message names "--colour"; without an equals sign find gives
            // npos and the whole word is kept.
            return fail("unknown option " + word.substr(0, word.find('=')));
        }
        if (found == ':') {
            return fail("option " + word + " needs a value");
        }
        const std::string name = "--" + names[static_cast<size_t>(found)];
        // emplace does not replace an entry, so a repeated option is reported rather than one of
        // its values winning quietly.
        if (!parsed.options.emplace(name, optarg).second) {
            return fail("option " + name + " given twice");
        }
    }
    // By now getopt has moved the words that are not options to the end, starting at optind, so
    // DIR or ASSET may stand before or after the options.
    for (int i = optind; i < count; ++i) {
        parsed.positional.emplace_back(words[i]);
    }
    for (auto name : known) {
        if (!parsed.options.contains(std::string(name))) {
            return fail("missing option " + std::string(name));
        }
    }
    return parsed;
}

// Generates the key, encodes it and derives its public half in memory before the file is created,
// so a failure in OpenSSL leaves no file behind.
int run_keygen(int argc, char** argv) {
    auto args = parse_args(argc, argv, {"--out"});
    if (!args) {
        return usage_error(args.error());
    }
    if (!args->positional.empty()) {
        return usage_error("keygen takes no argument besides --out FILE");
    }
    const std::string& path = args->options["--out"];
    if (path.empty()) {
        return usage_error("--out needs a file name");
    }

    PkeyContext context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* raw_key = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_keygen(context.get(), &raw_key) != 1) {
        return input_error("cannot generate a key: " + openssl_reason());
    }
    Pkey key(raw_key);

    Bio memory(BIO_new(BIO_s_mem()));
    // No cipher is given, so the PEM text is unencrypted and the file's mode is what limits who
    // can read the key.
    if (!memory || PEM_write_bio_PrivateKey(memory.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                            nullptr) != 1) {
        return input_error("cannot encode the key: " + openssl_reason());
    }
    char* pem_data = nullptr;
    // pem_data points into the memory BIO's own buffer, which therefore has to live until the
    // write loop is done.
    const long pem_size = BIO_get_mem_data(memory.get(), &pem_data);

    uint8_t public_key[32];
    size_t public_size = sizeof public_key;
    if (EVP_PKEY_get_raw_public_key(key.get(), public_key, &public_size) != 1 ||
        public_size != sizeof public_key) {
        return input_error("cannot read the public key: " + openssl_reason());
    }

    // O_EXCL: an existing key is never replaced, whoever made it.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        if (errno == EEXIST) {
            return input_error(path + " already exists; refusing to overwrite it");
        }
        return input_error("cannot create " + path + ": " + std::strerror(errno));
    }
    // The mode passed to open is cut down by the umask; fchmod sets exactly 0600, and does so
    // before the first byte of the key is written.
    bool written = ::fchmod(fd.get(), 0600) == 0;
    std::string_view rest(pem_data, static_cast<size_t>(pem_size));
    // write may take only part of the data, so the view shrinks by what was accepted until it is
    // empty.
    while (written && !rest.empty()) {
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        written = n > 0;
        if (written) {
            rest.remove_prefix(static_cast<size_t>(n));
        }
    }
    written = written && ::fsync(fd.get()) == 0;
    const int saved_errno = errno;
    // release hands the descriptor over, so that it is closed once, here, where the result can be
    // checked; a delayed write error may show up only at close.
    if (::close(fd.release()) != 0) {
        written = false;
    }
    // The partial file is removed, since otherwise O_EXCL would refuse the same name on the next
    // attempt.
    if (!written) {
        ::unlink(path.c_str());
        return input_error("cannot write " + path + ": " + std::strerror(saved_errno));
    }

    // Printed last, so a public key on standard output means that its private half was written,
    // synced and closed.
    std::printf("%s\n", tarvish::hex_lower(public_key).c_str());
    return kExitOk;
}

// Accepts only Ed25519 keys, because the callers sign without a digest and into a 64-byte buffer.
// With no password callback given, OpenSSL's default one asks on the terminal when the PEM is
// encrypted.
Result<Pkey> load_private_key(const std::string& key_path) {
    auto key_bytes = read_file(key_path);
    if (!key_bytes) {
        return fail(key_bytes.error());
    }
    // The BIO reads key_bytes in place without copying, so the vector has to outlive it.
    Bio key_bio(BIO_new_mem_buf(key_bytes->data(), static_cast<int>(key_bytes->size())));
    Pkey key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) {
        ERR_clear_error();
        return fail(key_path + " is not a PEM private key");
    }
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
        return fail(key_path + " is not an Ed25519 private key");
    }
    return key;
}

// Prints one line of base64; its newline is not part of the signature. The signing steps match
// sign_base64 in bundle.cpp, but a failure here carries OpenSSL's reason.
int run_sign(int argc, char** argv) {
    auto args = parse_args(argc, argv, {"--key"});
    if (!args) {
        return usage_error(args.error());
    }
    if (args->positional.size() != 1) {
        return usage_error("sign takes exactly one ASSET file");
    }
    auto key = load_private_key(args->options["--key"]);
    if (!key) {
        return input_error(key.error());
    }

    auto asset = read_file(args->positional[0]);
    if (!asset) {
        return input_error(asset.error());
    }
    DigestContext context(EVP_MD_CTX_new());
    uint8_t signature[64];
    size_t signature_size = sizeof signature;
    static const uint8_t kEmpty = 0;
    // An empty vector's data() may be null. An empty asset is still signed, with this address and
    // length 0.
    const uint8_t* message = asset->empty() ? &kEmpty : asset->data();
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
        EVP_DigestSign(context.get(), signature, &signature_size, message, asset->size()) != 1) {
        return input_error("cannot sign: " + openssl_reason());
    }
    std::printf("%s\n", tarvish::base64_encode(signature, signature_size).c_str());
    return kExitOk;
}

// Writes the whole archive to a temporary name beside FILE and renames it into place,
// so that a publisher's static folder never holds half a bundle.
int run_bundle(int argc, char** argv) {
    auto args = parse_args(argc, argv, {"--key", "--version", "--out"}, {"--expires"});
    if (!args) {
        return usage_error(args.error());
    }
    if (args->positional.size() != 1) {
        return usage_error("bundle takes exactly one DIR");
    }
    tarvish::sign::BundleInput input;
    const std::string& version_text = args->options["--version"];
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an older value would
    // look like a failure.
    errno = 0;
    const unsigned long long version = std::strtoull(version_text.c_str(), &end, 10);
    // strtoull alone would skip spaces and accept a sign, turning "-1" into a huge number;
    // demanding 1 to 9 first rules that out along with 0 and "007". *end catches "12a", and errno
    // a number too big for the type. The upper bound, 2^53 or 9007199254740992, is the point up to
    // which a double holds every whole number, which matters to JSON readers that use doubles.
    if (version_text.empty() || version_text[0] < '1' || version_text[0] > '9' || *end != '\0' ||
        errno != 0 || version > (1ull << 53)) {
        return usage_error("--version expects a whole number from 1, got \"" + version_text + "\"");
    }
    input.version = version;
    // An empty "--expires=" is refused as a bad date instead of being taken as no expiry.
    if (args->options.contains("--expires")) {
        const std::string& expires = args->options["--expires"];
        if (!tarvish::sign::is_calendar_date(expires)) {
            return usage_error("--expires expects a date as YYYY-MM-DD, got \"" + expires + "\"");
        }
        input.expires = expires;
    }
    auto key = load_private_key(args->options["--key"]);
    if (!key) {
        return input_error(key.error());
    }
    // BundleInput only borrows the key, so `key` must stay alive until make_bundle has returned.
    input.key = key->get();
    input.folder = args->positional[0];
    // The archive is complete in memory before a file is opened, so a folder that cannot be
    // bundled leaves an existing output file as it was.
    auto archive = tarvish::sign::make_bundle(input);
    if (!archive) {
        return input_error(archive.error());
    }
    const std::string& out = args->options["--out"];
    const std::string temporary = out + ".partial";
    // O_TRUNC clears what an interrupted run may have left under the temporary name. Unlike
    // keygen, this command may replace its output, and the mode lets others read it, as a file to
    // be served needs.
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        return input_error("cannot create " + temporary + ": " + std::strerror(errno));
    }
    std::string_view rest = *archive;
    bool written = true;
    while (written && !rest.empty()) {
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        written = n > 0;
        if (written) {
            rest.remove_prefix(static_cast<size_t>(n));
        }
    }
    // Synced before the rename, so that after a crash the final name does not stand for contents
    // that had not reached the disk.
    written = written && ::fsync(fd.get()) == 0;
    if (::close(fd.release()) != 0) {
        written = false;
    }
    // The rename is tried only after a full write, sync and close. If anything failed, the
    // temporary file is removed and a bundle already at the output name stays in place.
    if (!written || ::rename(temporary.c_str(), out.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        return input_error("cannot write " + out + ": " + std::strerror(saved));
    }
    std::printf("%s: version %llu, %zu bytes\n", out.c_str(), version, archive->size());
    return kExitOk;
}

// Has three outcomes: OK on standard output with status 0, the reason on standard error with
// status 1 when the verification refuses, and status 2 when the options, the key or the asset
// cannot be used.
int run_verify(int argc, char** argv) {
    auto args = parse_args(argc, argv, {"--public-key", "--signature"});
    if (!args) {
        return usage_error(args.error());
    }
    if (args->positional.size() != 1) {
        return usage_error("verify takes exactly one ASSET file");
    }
    // A bad key is this tool's input error; the application treats the same defect in
    // its compiled-in key as fatal, so it must be caught before that code runs.
    const std::string& key_hex = args->options["--public-key"];
    if (auto key = tarvish::providers::decode_public_key(key_hex); !key) {
        return input_error("invalid public key: " + key.error());
    }
    auto asset = read_file(args->positional[0]);
    if (!asset) {
        return input_error(asset.error());
    }
    // The signature goes in as the text from the command line, so whatever error the verification
    // returns about it counts as a rejection and not as bad input.
    const Result<void> verified = tarvish::providers::verify_signature_with_key(
        *asset, args->options["--signature"], key_hex);
    if (!verified) {
        std::fprintf(stderr, "%s\n", verified.error().c_str());
        return kExitRejected;
    }
    std::printf("OK\n");
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    // Without a command the usage text goes to standard error with a failing status; when asked
    // for, it goes to standard output with status 0.
    if (argc < 2) {
        std::fputs(kUsage.data(), stderr);
        return kExitBadInput;
    }
    const std::string_view command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage.data(), stdout);
        return kExitOk;
    }
    if (command == "--version") {
        std::printf("tarvish-sign %s\n", TARVISH_VERSION);
        return kExitOk;
    }
    // Looked for before a command starts, so "sign --help" needs no key. It wins even where a
    // value is expected: "keygen --out --help" prints the help and creates no file.
    for (int i = 2; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help") {
            std::fputs(kUsage.data(), stdout);
            return kExitOk;
        }
    }
    // The commands get the whole argument list, since parse_args itself steps past the program
    // name and the command word.
    if (command == "keygen") {
        return run_keygen(argc, argv);
    }
    if (command == "sign") {
        return run_sign(argc, argv);
    }
    if (command == "bundle") {
        return run_bundle(argc, argv);
    }
    if (command == "verify") {
        return run_verify(argc, argv);
    }
    return usage_error("unknown command " + std::string(command));
}
