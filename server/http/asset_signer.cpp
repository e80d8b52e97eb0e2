// Signing provider assets with the server's Ed25519 key.

#include "asset_signer.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdio>
#include <vector>

namespace tarvish::server {
namespace {

// Loads an Ed25519 private key once and then signs any number of byte strings with it, giving
// base64 text fit for a header. Failures come back as a Result whose text is taken from OpenSSL's
// per-thread error queue, which is emptied along the way so that an old error is not blamed on a
// later call. The provider id check is independent of the key.
std::string openssl_error() {
    const unsigned long code = ERR_get_error();
    if (code == 0) {
        return "unknown OpenSSL error";
    }
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

}  // namespace

Result<PkeyPtr> load_signing_key(const std::string& path) {
    openssl::Bio file(BIO_new_file(path.c_str(), "rb"));
    if (!file) {
        // This message doesn't use the queue, so the entries are dropped here.
        ERR_clear_error();
        return fail("cannot open key file " + path);
    }
    PkeyPtr key(PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr));
    if (!key) {
        return fail("cannot read private key from " + path + ": " + openssl_error());
    }
    if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
        return fail("the key in " + path + " is not an Ed25519 private key");
    }
    return key;
}

Result<std::string> sign_base64(EVP_PKEY* key, std::string_view data) {
    openssl::DigestContext ctx(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing; OpenSSL requires a null digest for
    // it.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) {
        return fail("signing failed: " + openssl_error());
    }
    unsigned char signature[64];
    size_t signature_size = sizeof signature;
    // Ed25519 works only in one shot, so the whole of the data is passed in a single call.
    if (EVP_DigestSign(ctx.get(), signature, &signature_size,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
        signature_size != sizeof signature) {
        return fail("signing failed: " + openssl_error());
    }
    // EVP_EncodeBlock writes standard base64 with padding and no line breaks.
    unsigned char encoded[4 * ((sizeof signature + 2) / 3) + 1];
    // 64 bytes encode to 4 * 22 = 88 characters; the buffer's 89th byte takes the terminating
    // zero, which the length leaves out.
    const int length = EVP_EncodeBlock(encoded, signature, static_cast<int>(signature_size));
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(length));
}

bool is_valid_provider_id(std::string_view id) {
    // An empty id would pass the loop below, so it is refused here.
    if (id.empty() || id.size() > 64) {
        return false;
    }
    for (const char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace tarvish::server
