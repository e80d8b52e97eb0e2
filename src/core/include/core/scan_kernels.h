#pragma once

#include <cstddef>
#include <cstdint>

// The SSE2 kernels are used wherever the compiler targets SSE2 (every x86-64), unless the
// build asks for the portable ones; both give the same results.
#if defined(__SSE2__) && !defined(TARVISH_PORTABLE_KERNELS)
#define TARVISH_SCAN_SSE2 1
#else
#define TARVISH_SCAN_SSE2 0
#endif

namespace tarvish::scan {

// Skips, sixteen bytes at a time, the elements of a JSON array that are plain integers
// without blanks. p is at an element's first byte; returns the first byte of the
// element where the general reader must take over (p itself when no chunk passed).
const char* skip_integer_run(const char* p, const char* end);

struct ByteRun {
    const char* next_element;  // the first byte of the first element not yet read
    uint8_t* out;              // one past the last byte written
};

// Reads, sixteen bytes at a time, the elements of a checked JSON array of bytes while
// the chunks hold only digits and commas and each value fits a byte. Needs the three
// bytes before p readable, p at an element's first byte, and sixteen bytes of room
// past `limit` in the output: each chunk may write that far before it counts.
ByteRun read_byte_run(const char* p, const char* end, uint8_t* out, const uint8_t* limit);

// Both implementations, so that a test can hold them side by side.
namespace portable {
const char* skip_integer_run(const char* p, const char* end);
ByteRun read_byte_run(const char* p, const char* end, uint8_t* out, const uint8_t* limit);
}  // namespace portable

#if TARVISH_SCAN_SSE2
namespace sse2 {
const char* skip_integer_run(const char* p, const char* end);
ByteRun read_byte_run(const char* p, const char* end, uint8_t* out, const uint8_t* limit);
}  // namespace sse2
#endif

}  // namespace tarvish::scan
