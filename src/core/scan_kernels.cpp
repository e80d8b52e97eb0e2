// The kernels that scan a JSON array of byte values sixteen bytes at a time: SSE2 and
// portable versions of the same two scans.

#include "core/scan_kernels.h"

#include <array>

#if TARVISH_SCAN_SSE2
#include <emmintrin.h>
#endif

namespace tarvish::scan {

namespace {

constexpr std::array<uint8_t, 256> kBitCount = [] {
    std::array<uint8_t, 256> table{};
    for (size_t i = 0; i < table.size(); ++i) {
        table[i] = static_cast<uint8_t>((i & 1) + (i >= 2 ? table[i / 2] : 0));
    }
    return table;
}();

// One bit per byte of a sixteen-byte chunk, byte 0 in bit 0.
struct IntegerMasks {
    uint32_t digits = 0;
    uint32_t commas = 0;
    uint32_t zeros = 0;
};

// What a chunk of a byte array holds: whether the fast path may take it, where its
// commas are, and at each comma the value of the up to three digits before it.
struct ByteChunk {
    bool plain = false;
    uint32_t commas = 0;
    alignas(16) std::array<uint8_t, 32> values{};  // the upper half is read, never used
};

// The work both implementations share once a chunk is described by its masks.
template <typename Analyse>
const char* skip_integer_run_with(const char* p, const char* end, Analyse analyse) {
    const char* last_start = p;
    uint32_t separator_before = 1;  // the byte before p ends the previous element
    uint32_t zero_start_last = 0;   // byte 15 of the last chunk began a number with '0'
    while (end - p >= 16) {
        const IntegerMasks m = analyse(p);
        if ((m.digits | m.commas) != 0xFFFF || (zero_start_last & m.digits) != 0) {
            break;
        }
        const uint32_t after_separator = ((m.commas << 1) | separator_before) & 0xFFFF;
        if ((m.commas & after_separator) != 0) {
            break;
        }
        const uint32_t zero_starts = m.zeros & after_separator;
        if ((zero_starts & (m.digits >> 1)) != 0) {
            break;
        }
        zero_start_last = zero_starts >> 15;
        separator_before = m.commas >> 15;
        if (m.commas != 0) {
            last_start = p + (32 - __builtin_clz(m.commas));
        }
        p += 16;
    }
    return last_start;
}

template <typename Analyse>
ByteRun read_byte_run_with(const char* p, const char* end, uint8_t* out, const uint8_t* limit,
                           Analyse analyse) {
    const char* element_start = p;
    ByteChunk chunk;
    while (end - p >= 16 && out < limit) {
        analyse(p, chunk);
        if (!chunk.plain) {
            break;
        }
        const uint32_t commas = chunk.commas;
        if (commas != 0) {
            element_start = p + (32 - __builtin_clz(commas));
        }
        // A chunk ends four to six elements as a rule: store six without branching,
        // with bits above 15 as stand-ins, and loop only for the rare rest.
        uint32_t pending = commas | 0xFFFF0000U;
        for (size_t k = 0; k < 6; ++k) {
            out[k] = chunk.values[static_cast<size_t>(__builtin_ctz(pending))];
            pending &= pending - 1;
        }
        const uint32_t count = kBitCount[commas & 0xFF] + kBitCount[commas >> 8];
        pending &= 0xFFFF;
        for (size_t k = 6; pending != 0; ++k) {
            out[k] = chunk.values[static_cast<size_t>(__builtin_ctz(pending))];
            pending &= pending - 1;
        }
        out += count;
        p += 16;
    }
    return {element_start, out};
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

namespace portable {

const char* skip_integer_run(const char* p, const char* end) {
    return skip_integer_run_with(p, end, [](const char* chunk) {
        IntegerMasks m;
        for (uint32_t i = 0; i < 16; ++i) {
            m.digits |= static_cast<uint32_t>(is_digit(chunk[i])) << i;
            m.commas |= static_cast<uint32_t>(chunk[i] == ',') << i;
            m.zeros |= static_cast<uint32_t>(chunk[i] == '0') << i;
        }
        return m;
    });
}

ByteRun read_byte_run(const char* p, const char* end, uint8_t* out, const uint8_t* limit) {
    return read_byte_run_with(p, end, out, limit, [](const char* chunk, ByteChunk& result) {
        bool plain = true;
        uint32_t commas = 0;
        for (uint32_t i = 0; i < 16; ++i) {
            const char* at = chunk + i;
            const bool d0 = is_digit(at[0]);
            const bool d1 = is_digit(at[-1]);
            const bool d2 = is_digit(at[-2]);
            const bool d3 = is_digit(at[-3]);
            const bool comma = at[0] == ',';
            // A fourth digit in a row or anything but digits and commas is read_one's.
            plain = plain && (d0 || comma) && !(d0 && d1 && d2 && d3);
            // The hundreds only count when the tens are a digit of the same number.
            const unsigned value = (d1 ? static_cast<unsigned>(at[-1] - '0') : 0U) +
                                   (d2 ? static_cast<unsigned>(at[-2] - '0') * 10U : 0U) +
                                   (d2 && d3 ? static_cast<unsigned>(at[-3] - '0') * 100U : 0U);
            if (comma) {
                commas |= 1U << i;
                plain = plain && value <= 255;
            }
            result.values[i] = static_cast<uint8_t>(value > 255 ? 255 : value);
        }
        result.plain = plain;
        result.commas = commas;
    });
}

}  // namespace portable

#if TARVISH_SCAN_SSE2
namespace sse2 {

const char* skip_integer_run(const char* p, const char* end) {
    const __m128i zero = _mm_set1_epi8('0');
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i comma = _mm_set1_epi8(',');
    return skip_integer_run_with(p, end, [&](const char* chunk) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk));
        const __m128i t = _mm_sub_epi8(x, zero);
        return IntegerMasks{
            .digits =
                static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(t, nine), t))),
            .commas = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, comma))),
            .zeros = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, zero))),
        };
    });
}

// Each comma ends an element whose value comes from the up to three digits before it,
// read from the same bytes loaded one, two and three positions earlier.
ByteRun read_byte_run(const char* p, const char* end, uint8_t* out, const uint8_t* limit) {
    const __m128i zero = _mm_set1_epi8('0');
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i comma = _mm_set1_epi8(',');
    const __m128i zero16 = _mm_setzero_si128();
    const __m128i ten = _mm_set1_epi16(10);
    const __m128i hundred = _mm_set1_epi16(100);
    const __m128i max_byte = _mm_set1_epi16(255);
    return read_byte_run_with(p, end, out, limit, [&](const char* chunk, ByteChunk& result) {
        const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk));
        const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk - 1));
        const __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk - 2));
        const __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk - 3));
        const __m128i t0 = _mm_sub_epi8(x0, zero);
        const __m128i t1 = _mm_sub_epi8(x1, zero);
        const __m128i t2 = _mm_sub_epi8(x2, zero);
        const __m128i t3 = _mm_sub_epi8(x3, zero);
        const __m128i d0 = _mm_cmpeq_epi8(_mm_min_epu8(t0, nine), t0);
        const __m128i d1 = _mm_cmpeq_epi8(_mm_min_epu8(t1, nine), t1);
        const __m128i d2 = _mm_cmpeq_epi8(_mm_min_epu8(t2, nine), t2);
        const __m128i d3 = _mm_cmpeq_epi8(_mm_min_epu8(t3, nine), t3);
        const __m128i c0 = _mm_cmpeq_epi8(x0, comma);
        const auto plain = static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(d0, c0)));
        const __m128i run4 = _mm_and_si128(_mm_and_si128(d0, d1), _mm_and_si128(d2, d3));
        if (plain != 0xFFFF || _mm_movemask_epi8(run4) != 0) {
            result.plain = false;
            return;
        }
        // Digit values, zero where the byte is no digit; the hundreds only count when
        // the tens are a digit of the same number.
        const __m128i v1 = _mm_and_si128(t1, d1);
        const __m128i v2 = _mm_and_si128(t2, d2);
        const __m128i v3 = _mm_and_si128(_mm_and_si128(t3, d3), d2);
        const __m128i lo =
            _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(v1, zero16),
                                        _mm_mullo_epi16(_mm_unpacklo_epi8(v2, zero16), ten)),
                          _mm_mullo_epi16(_mm_unpacklo_epi8(v3, zero16), hundred));
        const __m128i hi =
            _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(v1, zero16),
                                        _mm_mullo_epi16(_mm_unpackhi_epi8(v2, zero16), ten)),
                          _mm_mullo_epi16(_mm_unpackhi_epi8(v3, zero16), hundred));
        const auto commas = static_cast<uint32_t>(_mm_movemask_epi8(c0));
        const auto too_big = static_cast<uint32_t>(_mm_movemask_epi8(
            _mm_packs_epi16(_mm_cmpgt_epi16(lo, max_byte), _mm_cmpgt_epi16(hi, max_byte))));
        result.plain = (too_big & commas) == 0;
        result.commas = commas;
        _mm_store_si128(reinterpret_cast<__m128i*>(result.values.data()), _mm_packus_epi16(lo, hi));
    });
}

}  // namespace sse2
#endif

const char* skip_integer_run(const char* p, const char* end) {
#if TARVISH_SCAN_SSE2
    return sse2::skip_integer_run(p, end);
#else
    return portable::skip_integer_run(p, end);
#endif
}

ByteRun read_byte_run(const char* p, const char* end, uint8_t* out, const uint8_t* limit) {
#if TARVISH_SCAN_SSE2
    return sse2::read_byte_run(p, end, out, limit);
#else
    return portable::read_byte_run(p, end, out, limit);
#endif
}

}  // namespace tarvish::scan
