// Checking the publisher's signatures with OpenSSL, and the small digests and dates
// that a bundle's checks need.

#include "publisher_key.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <ctime>

#include "core/base64.h"
#include "core/hex.h"
#include "core/openssl_ptr.h"

namespace tarvish::server {

Result<PublisherKey> parse_publisher_key(std::string_view hex) {
    PublisherKey key;
    // The length is checked first because the loop indexes hex up to position 63 without a check
    // of its own.
    if (hex.size() != 64) {
        return fail("--publisher-key expects 64 hexadecimal digits");
    }
    for (size_t i = 0; i < 32; ++i) {
        const int high = hex_digit_value(hex[2 * i]);
        const int low = hex_digit_value(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            return fail("--publisher-key expects 64 hexadecimal digits");
        }
        // The first digit of a pair is the high half: digits 10 and 7 give 10 * 16 + 7 = 167.
        key.raw[i] = static_cast<uint8_t>(high * 16 + low);
    }
    openssl::Pkey pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.raw.data(), key.raw.size()));
    if (!pkey) {
        // OpenSSL keeps errors in a queue per thread; one left here could be taken for the failure
        // of a later call.
        ERR_clear_error();
        return fail("--publisher-key is not an Ed25519 public key");
    }
    // Written anew from the bytes, so a key typed in upper case still compares equal to a
    // lower-case one.
    key.hex = hex_lower(key.raw);
    return key;
}

bool signature_verifies(const PublisherKey& key, std::string_view data,
                        std::string_view signature_base64) {
    const auto signature = base64_decode(signature_base64);
    if (!signature || signature->size() != 64) {
        return false;
    }
    openssl::Pkey pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.raw.data(), key.raw.size()));
    openssl::DigestContext context(EVP_MD_CTX_new());
    // An empty view may hold a null pointer, so an empty message is passed as a real address with
    // length 0.
    static const unsigned char kEmpty = 0;
    const auto* message =
        data.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(data.data());
    // The digest argument is null because Ed25519 hashes internally, and it verifies in one call
    // over the whole message.
    const bool ok =
        pkey && context &&
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
        EVP_DigestVerify(context.get(), signature->data(), signature->size(), message,
                         data.size()) == 1;
    ERR_clear_error();
    return ok;
}

std::string utc_today() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    // gmtime_r fills the caller's own struct, so threads asking at once do not overwrite each
    // other's date.
    gmtime_r(&now, &parts);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

bool is_calendar_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return false;
    }
    int digits[8];
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == 4 || i == 7) {
            continue;
        }
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        // The length and the two skipped dashes leave exactly eight digits, which fills the array
        // and no more.
        digits[n++] = text[i] - '0';
    }
    const int year = digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3];
    const int month = digits[4] * 10 + digits[5];
    const int day = digits[6] * 10 + digits[7];
    // February is given 29 days here, and the leap test below then turns down the 29th in other
    // years: 2000 and 2024 pass, 1900 and 2023 do not.
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) {
        return false;
    }
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return !(month == 2 && day == 29 && !leap);
}

}  // namespace tarvish::server
