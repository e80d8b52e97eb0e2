#include "core/scan_kernels.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace tarvish::scan {
namespace {

#if TARVISH_SCAN_SSE2

// Texts that sit on the kernels' edges: chunk borders, leading zeros, long digit runs,
// values just above a byte, and bytes that are neither digits nor commas.
std::vector<std::string> edge_texts() {
    return {
        "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]",
        "255,255,255,255,255,255,255,255,255,255,255,255]",
        "255,255,256,255,255,255,255,255,255,255,255,255]",
        "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]",
        "12,34,56,78,90,01,23,45,67,89,12,34,56,78,90,12]",
        "1,2,3,4,5,6,7,0012,3,4,5,6,7,8,9,1,2,3]",
        "1,2,3,4,5,6,7,8,1234,1,2,3,4,5,6,7,8,9]",
        "1,2,3,4,5,6,7,8,,1,2,3,4,5,6,7,8,9,1,2]",
        "1,2,3,4,5,6,7, 8,1,2,3,4,5,6,7,8,9,1,2]",
        "100,200,250,199,0,99,9,100,200,250,199,0,99,9]",
        "7,7,7,7,7,7,7,70,7,7,7,7,7,7,7,7,7,7,7,7,7,7,7]",
    };
}

void expect_same(const std::string& body) {
    // Three bytes before the first element, as inside "[..." of a real text.
    const std::string text = "\"a\":[" + body;
    const char* begin = text.data() + 5;
    const char* end = text.data() + text.size();
    for (const char* p = begin; p < end; ++p) {
        EXPECT_EQ(sse2::skip_integer_run(p, end) - p, portable::skip_integer_run(p, end) - p)
            << body << " from " << (p - begin);
        if (p - text.data() < 3) {
            continue;
        }
        for (const size_t room : std::initializer_list<size_t>{1, 5, 17, 4096}) {
            std::vector<uint8_t> a(room + 16), b(room + 16);
            const ByteRun x = sse2::read_byte_run(p, end, a.data(), a.data() + room);
            const ByteRun y = portable::read_byte_run(p, end, b.data(), b.data() + room);
            ASSERT_EQ(x.next_element - p, y.next_element - p) << body << " from " << (p - begin);
            ASSERT_EQ(x.out - a.data(), y.out - b.data()) << body << " from " << (p - begin);
            a.resize(static_cast<size_t>(x.out - a.data()));
            b.resize(static_cast<size_t>(y.out - b.data()));
            EXPECT_EQ(a, b) << body << " from " << (p - begin);
        }
    }
}

TEST(ScanKernels, PortableAgreesWithSse2OnEdges) {
    for (const auto& body : edge_texts()) {
        expect_same(body);
    }
}

TEST(ScanKernels, PortableAgreesWithSse2OnRandomTexts) {
    std::mt19937 rng(7);
    // Mostly digits and commas, so that whole chunks pass; now and then another byte.
    const std::string alphabet = "0123456789012345678901234567890123456789,,,,,,,,,,, ]-.e\"";
    for (int round = 0; round < 3000; ++round) {
        std::string body;
        const size_t length = rng() % 80;
        for (size_t i = 0; i < length; ++i) {
            body += alphabet[rng() % (round % 2 == 0 ? 40 + 11 : alphabet.size())];
        }
        expect_same(body);
    }
}

#else

TEST(ScanKernels, PortableOnly) {
    GTEST_SKIP() << "this build has only the portable kernels";
}

#endif

}  // namespace
}  // namespace tarvish::scan
