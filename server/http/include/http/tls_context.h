#pragma once

// The server's TLS context: TLS 1.2 or newer, no compression, no renegotiation, from a
// PEM certificate chain and its private key.

#include <openssl/ssl.h>

#include <string>

#include "core/openssl_ptr.h"
#include "core/result.h"

namespace tarvish::server {

using SslCtxPtr = openssl::SslContext;

// A TLS server context from a PEM certificate chain and its private key.
Result<SslCtxPtr> make_tls_context(const std::string& cert_file, const std::string& key_file);

}  // namespace tarvish::server
