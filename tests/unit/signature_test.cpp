/*
 * Checks Ed25519 signature verification through two entry points: one takes the public key as hex
 * text, the other uses the key compiled into the library. Both take the message as bytes and the
 * signature as base64 text, and error_of turns their results into strings so that the exact error
 * wording is compared. The tests also fix the order of checks: first the signature text, then the
 * key, then the curve equation. A malformed key does not come back as an error but throws
 * TaskAborted after writing to stderr, so tests that may meet one wrap the call in a try block
 * inside capture_stderr. Expected values come from RFC 8032 vectors, the Wycheproof suite and
 * signatures made here from a test key file.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/fatal.h"
#include "providers/providers.h"
#include "support/helpers.h"

namespace {

using tarvish::providers::verify_signature;
using tarvish::providers::verify_signature_with_key;
using tarvish::test::capture_stderr;
using tarvish::test::sign_with_pem;

constexpr const char* kTampered =
    "Signature verification failed \u2014 asset may have been tampered with";

// Reads two digits at a time, so "d75a" gives the bytes d7 and 5a; an odd last digit is dropped
// and empty text gives an empty vector. std::stoi throws when a pair does not start with a hex
// digit, which ends the test.
std::vector<uint8_t> from_hex(std::string_view hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

std::vector<uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

std::string b64(const std::vector<uint8_t>& data) {
    return tarvish::base64_encode(data.data(), data.size());
}

// A helper that returns a value cannot use ASSERT, so a file that does not open is reported with
// its path first, and the parse of the unreadable stream then throws and ends the test.
nlohmann::json load_json(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    return nlohmann::json::parse(in);
}

std::string error_of(const tarvish::Result<void>& status) {
    return status ? "ok" : status.error();
}

TEST(Signature, Rfc8032VectorsVerifyAndAnyChangedByteFails) {
    const auto fixture =
        load_json(std::string(TARVISH_FIXTURES_DIR) + "/providers/rfc8032-ed25519.json");
    // Stops here if the fixture has lost entries, since a loop over fewer vectors would still
    // pass.
    ASSERT_EQ(fixture["vectors"].size(), 5u);
    for (const auto& vector : fixture["vectors"]) {
        SCOPED_TRACE(vector["name"].get<std::string>());
        const std::string key = vector["public_key"];
        auto message = from_hex(vector["message"].get<std::string>());
        auto signature = from_hex(vector["signature"].get<std::string>());

        // The fixture itself: OpenSSL signing from the secret key gives the same bytes.
        const auto secret = from_hex(vector["secret_key"].get<std::string>());
        EVP_PKEY* pkey =
            EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size());
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        std::vector<uint8_t> produced(64);
        // In and out value: it must hold the buffer's capacity before EVP_DigestSign, which
        // replaces it with the length written.
        size_t size = produced.size();
        // data() of an empty vector may be null, so the empty message is signed through a valid
        // pointer with length 0.
        const uint8_t empty = 0;
        // No digest is named because Ed25519 does its own hashing; OpenSSL accepts it only through
        // the one-shot EVP_DigestSign, not through update calls.
        ASSERT_EQ(EVP_DigestSignInit(context, nullptr, nullptr, nullptr, pkey), 1);
        ASSERT_EQ(EVP_DigestSign(context, produced.data(), &size,
                                 message.empty() ? &empty : message.data(), message.size()),
                  1);
        EVP_MD_CTX_free(context);
        EVP_PKEY_free(pkey);
        EXPECT_EQ(produced, signature);

        EXPECT_EQ(error_of(verify_signature_with_key(message, b64(signature), key)), "ok");

        // Appending also works for the empty message, so every vector gets at least one
        // changed-message check. Flipping the last byte needs the guard below, because back() on
        // an empty vector is undefined.
        auto longer = message;
        longer.push_back('\n');
        EXPECT_EQ(error_of(verify_signature_with_key(longer, b64(signature), key)), kTampered);
        if (!message.empty()) {
            auto changed = message;
            changed.back() ^= 0x01;
            EXPECT_EQ(error_of(verify_signature_with_key(changed, b64(signature), key)), kTampered);
        }
        // A signature is R in bytes 0 to 31 followed by S in bytes 32 to 63, so each half is
        // damaged on its own.
        auto bad_r = signature;
        bad_r[0] ^= 0x01;
        EXPECT_EQ(error_of(verify_signature_with_key(message, b64(bad_r), key)), kTampered);
        auto bad_s = signature;
        // S is little-endian, so index 40 is its ninth byte and the flip moves S by 2^64.
        bad_s[40] ^= 0x01;
        EXPECT_EQ(error_of(verify_signature_with_key(message, b64(bad_s), key)), kTampered);
    }
}

TEST(Signature, SignatureTextErrorsComeBeforeTheCryptographicCheck) {
    const std::string key = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
    const auto test1 = from_hex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
        "701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    const std::string good = b64(test1);
    // 64 bytes are 21 groups of three, giving 84 characters, and one byte left over, giving two
    // characters and "==".
    ASSERT_EQ(good.size(), 88u);
    std::string url_safe = good;
    for (char& c : url_safe) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    // Without a '+' or '/' in the signature, the URL-safe text would equal the good one and its
    // case would test nothing.
    const size_t first_url_char = url_safe.find_first_of("-_");
    ASSERT_NE(first_url_char, std::string::npos);

    // The 63-byte and 65-byte inputs are well-formed base64, so they fail on length and not on
    // encoding; the empty text decodes to zero bytes and fails the same way. In the "B==" case the
    // symbol at offset 85 carries only two bits of the last byte. 'B' has value 1, which sets one
    // of the four unused bits, so it is refused as a second spelling of the same bytes.
    const struct {
        std::string signature;
        std::string expected;
    } cases[] = {
        {"", "Invalid signature: signature error"},
        {good.substr(0, 86), "Invalid signature encoding: Invalid padding"},
        {good + "\n", "Invalid signature encoding: Invalid symbol 10, offset 88."},
        {" " + good, "Invalid signature encoding: Invalid symbol 32, offset 0."},
        {url_safe, "Invalid signature encoding: Invalid symbol " +
                       std::to_string(static_cast<int>(url_safe[first_url_char])) + ", offset " +
                       std::to_string(first_url_char) + "."},
        {b64(std::vector<uint8_t>(63, 7)), "Invalid signature: signature error"},
        {b64(std::vector<uint8_t>(65, 7)), "Invalid signature: signature error"},
        {good.substr(0, 85) + "B==",
         "Invalid signature encoding: Invalid last symbol 66, offset 85."},
        {good, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signature);
        EXPECT_EQ(error_of(verify_signature_with_key({}, c.signature, key)),
                  c.expected == "ok" ? "ok" : c.expected);
    }
}

// An empty message goes through the same check as any other: a genuine signature over "x" must not
// pass for it.
TEST(Signature, EmptyMessageVerifiesOnlyWithItsOwnSignature) {
    const std::string pem = std::string(TARVISH_FIXTURES_DIR) + "/keys/test-asset-key.pem";
    const auto over_empty = sign_with_pem(pem, {});
    const auto over_x = sign_with_pem(pem, bytes("x"));
    EXPECT_EQ(error_of(verify_signature({}, b64(over_empty))), "ok");
    EXPECT_EQ(error_of(verify_signature({}, b64(over_x))), kTampered);
    EXPECT_EQ(error_of(verify_signature(bytes("x"), b64(over_x))), "ok");
}

// Signing with the key file and verifying with the built-in key succeeds only while the two are
// halves of one pair, so they have to be replaced together.
TEST(Signature, CompiledInKeyIsTheTestKeyInTestBuilds) {
    const std::string pem = std::string(TARVISH_FIXTURES_DIR) + "/keys/test-asset-key.pem";
    const auto body = bytes("{\"id\":\"wise\"}");
    EXPECT_EQ(error_of(verify_signature(body, b64(sign_with_pem(pem, body)))), "ok");
}

TEST(Signature, MalformedKeyEndsTheTaskAfterTheSignatureChecks) {
    const auto message = bytes("");
    const std::string signature = b64(from_hex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
        "701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
    // 62 digits are 31 bytes, so a two-digit prefix completes a 32-byte key. Keys hold y in
    // little-endian order with the sign of x in the top bit of the last byte, which makes "02"
    // plus zeros mean y = 2. The case with a leading blank is also 64 characters long, showing
    // that blanks are not trimmed.
    const std::string zeros(62, '0');
    const struct {
        std::string key;
        std::string message;
    } cases[] = {
        {"zz" + zeros, "invalid public key hex"},
        {"d75a98", "public key must be 32 bytes"},
        {"d75a9", "invalid public key hex"},
        {"", "public key must be 32 bytes"},
        {"00" + zeros + "00", "public key must be 32 bytes"},
        {" d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511",
         "invalid public key hex"},
        // y = 2 has no x on the curve.
        {"02" + zeros, "invalid Ed25519 public key"},
        // y = p and y = p + 1: non-canonical encodings that OpenSSL would reduce.
        {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
         "invalid Ed25519 public key"},
        {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
         "invalid Ed25519 public key"},
        // x = 0 with the sign bit set.
        {"01" + std::string(60, '0') + "80", "invalid Ed25519 public key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        bool aborted = false;
        // The exception is caught inside the lambda so that the capture finishes normally and
        // hands back the text.
        const std::string output = capture_stderr([&] {
            try {
                (void)verify_signature_with_key(message, signature, c.key);
            } catch (const tarvish::TaskAborted&) {
                aborted = true;
            }
        });
        EXPECT_TRUE(aborted);
        // The message must be the whole last line; other output may come before it.
        EXPECT_TRUE(output.ends_with("\n" + c.message + "\n")) << output;

        // The key is looked at only once the signature text has passed its own checks.
        EXPECT_EQ(error_of(verify_signature_with_key(message, "", c.key)),
                  "Invalid signature: signature error");
        // These calls stand outside any try block, so a key check that ran too early would throw
        // and fail the test.
        EXPECT_EQ(error_of(verify_signature_with_key(message, "AA", c.key)),
                  "Invalid signature encoding: Invalid padding");
    }
}

TEST(Signature, SmallOrderKeysAndPointsAreNotRejected) {
    // With the identity as key and as R, and S = 0, the cofactorless equation
    // [S]B = R + [k]A holds for every message: the rule accepts it, where the strict
    // variant of verification would refuse small-order keys.
    const std::string identity = "0100000000000000000000000000000000000000000000000000000000000000";
    // R is the encoding of y = 1, the identity, and S is zero. The message only changes k, and any
    // multiple of the identity is the identity, so the same signature fits all three messages.
    std::vector<uint8_t> signature(64, 0);
    signature[0] = 1;
    for (const std::string_view message : {"", "m", "any message at all"}) {
        EXPECT_EQ(error_of(verify_signature_with_key(bytes(message), b64(signature), identity)),
                  "ok");
    }
    // The point of order 2 (y = p - 1) is a canonical encoding too: no task abort.
    EXPECT_EQ(error_of(verify_signature_with_key(
                  bytes("m"), b64(std::vector<uint8_t>(64, 0)),
                  "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")),
              kTampered);
}

// Wycheproof expects strict RFC 8032 results. The suite holds no small-order or
// non-canonically encoded keys, where our rule would differ; its rejected cases (S not
// below L, truncated or padded signatures, bad R) are rejected by the cofactorless check
// with canonical S too. Any difference is printed with the text we gave.
TEST(Signature, WycheproofAgreement) {
    const auto suite =
        load_json(std::string(TARVISH_TESTDATA_DIR) + "/wycheproof/ed25519_test.json");
    int total = 0;
    int agree = 0;
    std::map<int, std::string> differences;
    for (const auto& group : suite["testGroups"]) {
        const std::string key = group["publicKey"]["pk"];
        for (const auto& test : group["tests"]) {
            ++total;
            const int id = test["tcId"];
            const auto message = from_hex(test["msg"].get<std::string>());
            const std::string signature = b64(from_hex(test["sig"].get<std::string>()));
            // Stays false when the key aborts the task, so a rejected key counts as a refused
            // signature.
            bool accepted = false;
            std::string outcome;
            (void)capture_stderr([&] {
                try {
                    auto status = verify_signature_with_key(message, signature, key);
                    accepted = status.has_value();
                    outcome = accepted ? "accepted" : status.error();
                } catch (const tarvish::TaskAborted&) {
                    outcome = "key rejected";
                }
            });
            // Any result other than "valid" is expected to be refused.
            const bool expected = test["result"] == "valid";
            if (accepted == expected) {
                ++agree;
            } else {
                differences[id] = test["comment"].get<std::string>() + " -> " + outcome;
            }
        }
    }
    std::printf("Wycheproof ed25519: %d of %d agree\n", agree, total);
    for (const auto& [id, text] : differences) {
        std::printf("  tcId %d: %s\n", id, text.c_str());
    }
    // Compared with the suite's own count, so that groups missed by the loops cannot pass as
    // agreement.
    EXPECT_EQ(total, suite["numberOfTests"].get<int>());
    EXPECT_EQ(agree, total);
}

}  // namespace
