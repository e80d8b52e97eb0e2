#pragma once

// Large buffers that a parse or an ingest fills once, front to back.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvish::ledger {

// Asks the kernel to back a vector's reserved storage with huge pages where it can:
// a 100,000-row file fills tens of megabytes, and touching them page by page costs
// more than filling them. Where transparent huge pages are off this does nothing.
template <class T>
void prefer_huge_pages(std::vector<T>& vector) {
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<uintptr_t>(vector.data());
    const uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t to = (begin + vector.capacity() * sizeof(T)) & ~(kHuge - 1);
    if (to > from) {
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
    }
}

}  // namespace tarvish::ledger
