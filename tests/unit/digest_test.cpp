#include "core/digest.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "core/hex.h"

namespace {

// Keys and hashes written by older builds are compared with these as text, so the
// digits must stay lower case and the digest standard.
TEST(Digest, Sha256HexMatchesTheStandardVectors) {
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string("\0\xff", 2),
         "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tarvish::sha256_hex(c.input), c.expected) << c.input.size() << " bytes";
    }
}

TEST(Digest, HexLowerWritesTwoDigitsABytePreservingLeadingZeros) {
    const std::array<unsigned char, 5> bytes{0x00, 0x0f, 0xa0, 0xff, 0x5c};
    EXPECT_EQ(tarvish::hex_lower(bytes), "000fa0ff5c");
    EXPECT_EQ(tarvish::hex_lower(std::string_view("\x01\xfe", 2)), "01fe");
    EXPECT_EQ(tarvish::hex_lower(std::string_view()), "");
}

}  // namespace
