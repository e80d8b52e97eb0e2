#include "core/digest.h"

#include <openssl/sha.h>

#include "core/hex.h"

namespace tarvish {

static_assert(std::tuple_size_v<Sha256> == SHA256_DIGEST_LENGTH);

Sha256 sha256(std::string_view data) {
    Sha256 digest{};
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
    return digest;
}

std::string sha256_hex(std::string_view data) {
    return hex_lower(sha256(data));
}

}  // namespace tarvish
