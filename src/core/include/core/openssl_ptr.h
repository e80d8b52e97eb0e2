#pragma once

// Owning pointers for the OpenSSL objects this project holds. Header only: core does not
// link OpenSSL, its users do.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "core/owned_ptr.h"

namespace tarvish::openssl {

using Bignum = OwnedPtr<BIGNUM, BN_free>;
using BignumContext = OwnedPtr<BN_CTX, BN_CTX_free>;
using Pkey = OwnedPtr<EVP_PKEY, EVP_PKEY_free>;
using PkeyContext = OwnedPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using DigestContext = OwnedPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using Bio = OwnedPtr<BIO, BIO_free>;
using Ssl = OwnedPtr<SSL, SSL_free>;
using SslContext = OwnedPtr<SSL_CTX, SSL_CTX_free>;

}  // namespace tarvish::openssl
