// The server's TLS context from its certificate chain and key.

#include "http/tls_context.h"

#include <openssl/err.h>

namespace tarvish::server {

// Configures one OpenSSL context step by step and hands it over only when each file has loaded and
// the key fits the certificate.
Result<SslCtxPtr> make_tls_context(const std::string& cert_file, const std::string& key_file) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        return fail("cannot create a TLS context");
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
        // OpenSSL keeps errors in a per-thread queue; left there, these could be taken for the
        // failure of a later, unrelated call.
        ERR_clear_error();
        return fail("cannot load the TLS certificate or key");
    }
    return ctx;
}

}  // namespace tarvish::server
