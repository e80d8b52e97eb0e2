// Ed25519 signature checks of the provider assets against the compiled-in key.

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "core/base64.h"
#include "core/fatal.h"
#include "core/hex.h"
#include "core/openssl_ptr.h"
#include "core/try.h"
#include "providers/providers.h"
#include "providers/public_key.h"

namespace tarvish::providers {
namespace {

using openssl::Bignum;
using openssl::BignumContext;
using openssl::DigestContext;
using openssl::Pkey;

constexpr std::string_view kInvalidHex = "invalid public key hex";
constexpr std::string_view kWrongLength = "public key must be 32 bytes";
constexpr std::string_view kInvalidPoint = "invalid Ed25519 public key";

Bignum new_bignum() {
    return Bignum(BN_new());
}

// RFC 8032 section 5.1.3: the encoding is canonical when y < p, and it names a point
// when (y^2 - 1) / (d y^2 + 1) is a square mod p; x = 0 with the sign bit set is not a
// valid encoding. OpenSSL reduces y >= p silently, hence this check of our own.
Result<bool> is_canonical_point(const PublicKey& key) {
    PublicKey y_bytes = key;
    const bool sign = (y_bytes[31] & 0x80) != 0;
    y_bytes[31] &= 0x7F;

    BignumContext context(BN_CTX_new());
    Bignum p = new_bignum(), y = new_bignum(), d = new_bignum(), y2 = new_bignum(),
           u = new_bignum(), v = new_bignum(), w = new_bignum(), exponent = new_bignum(),
           legendre = new_bignum(), scratch = new_bignum();
    if (!context || !p || !y || !d || !y2 || !u || !v || !w || !exponent || !legendre || !scratch) {
        return fail("out of memory");
    }
    bool ok = BN_set_bit(p.get(), 255) == 1 && BN_sub_word(p.get(), 19) == 1 &&
              BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y.get()) != nullptr;
    if (!ok) {
        return fail("bignum arithmetic failed");
    }
    if (BN_cmp(y.get(), p.get()) >= 0) {
        return false;
    }
    // d = -121665 / 121666 mod p.
    ok = BN_set_word(scratch.get(), 121666) == 1 &&
         BN_mod_inverse(d.get(), scratch.get(), p.get(), context.get()) != nullptr &&
         BN_set_word(scratch.get(), 121665) == 1 &&
         BN_sub(scratch.get(), p.get(), scratch.get()) == 1 &&
         BN_mod_mul(d.get(), d.get(), scratch.get(), p.get(), context.get()) == 1 &&
         BN_mod_sqr(y2.get(), y.get(), p.get(), context.get()) == 1 &&
         BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), context.get()) == 1 &&
         BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), context.get()) == 1 &&
         BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), context.get()) == 1 &&
         // v is never zero: -1/d is not a square mod p.
         BN_mod_inverse(scratch.get(), v.get(), p.get(), context.get()) != nullptr &&
         BN_mod_mul(w.get(), u.get(), scratch.get(), p.get(), context.get()) == 1;
    if (!ok) {
        return fail("bignum arithmetic failed");
    }
    if (BN_is_zero(w.get())) {
        return !sign;
    }
    // Euler's criterion: w is a non-zero square exactly when w^((p-1)/2) = 1.
    ok = BN_sub(exponent.get(), p.get(), BN_value_one()) == 1 &&
         BN_rshift1(exponent.get(), exponent.get()) == 1 &&
         BN_mod_exp(legendre.get(), w.get(), exponent.get(), p.get(), context.get()) == 1;
    if (!ok) {
        return fail("bignum arithmetic failed");
    }
    return BN_is_one(legendre.get()) == 1;
}

}  // namespace

Result<PublicKey> decode_public_key(std::string_view hex) {
    if (hex.size() % 2 != 0) {
        return fail(std::string(kInvalidHex));
    }
    for (char c : hex) {
        if (hex_digit_value(c) < 0) {
            return fail(std::string(kInvalidHex));
        }
    }
    if (hex.size() != 64) {
        return fail(std::string(kWrongLength));
    }
    PublicKey key{};
    for (size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<uint8_t>(hex_digit_value(hex[2 * i]) * 16 +
                                      hex_digit_value(hex[2 * i + 1]));
    }
    if (!TARVISH_TRY(is_canonical_point(key))) {
        return fail(std::string(kInvalidPoint));
    }
    return key;
}

Result<void> verify_signature_with_key(std::span<const uint8_t> data, std::string_view signature,
                                       std::string_view public_key_hex) {
    auto decoded = base64_decode(signature);
    if (!decoded) {
        return fail("Invalid signature encoding: " + decoded.error());
    }
    if (decoded->size() != 64) {
        return fail("Invalid signature: signature error");
    }

    // The key is decoded on every call; a bad constant is a build defect, not an input
    // error, so it ends the task instead of becoming an error text.
    auto key = decode_public_key(public_key_hex);
    if (!key) {
        abort_task(key.error());
    }
    Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()));
    if (!pkey) {
        abort_task(kInvalidPoint);
    }
    DigestContext context(EVP_MD_CTX_new());
    if (!context ||
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        abort_task("cannot set up Ed25519 verification");
    }
    // OpenSSL wants a valid pointer even for an empty message.
    static const uint8_t kEmpty = 0;
    const uint8_t* message = data.empty() ? &kEmpty : data.data();
    if (EVP_DigestVerify(context.get(), decoded->data(), decoded->size(), message, data.size()) !=
        1) {
        // Leave no stale entries in this thread's OpenSSL error queue.
        ERR_clear_error();
        return fail("Signature verification failed \u2014 asset may have been tampered with");
    }
    return {};
}

Result<void> verify_signature(std::span<const uint8_t> data, std::string_view signature) {
    return verify_signature_with_key(data, signature, TARVISH_ASSET_PUBLIC_KEY);
}

}  // namespace tarvish::providers
