#pragma once

// Signs provider assets with the Ed25519 private key given at start-up.

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/openssl_ptr.h"
#include "core/result.h"

namespace tarvish::server {

using PkeyPtr = openssl::Pkey;

// Reads a PEM private key and checks that it is an Ed25519 key.
Result<PkeyPtr> load_signing_key(const std::string& path);

// Standard base64 (with padding) of the Ed25519 signature over exactly `data`.
Result<std::string> sign_base64(EVP_PKEY* key, std::string_view data);

// True for a provider id made of 1 to 64 characters from [A-Za-z0-9_-].
bool is_valid_provider_id(std::string_view id);

}  // namespace tarvish::server
