// Allocation of the index's owned arrays from signed 64-bit element counts.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <new>

namespace tavrin_l2::detail {

inline uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return UINT64_MAX;
    return uint64_t(pages) * uint64_t(page_size);
}

// A negative count throws std::bad_array_new_length, as an array-new of that size
// must. A request larger than the machine's memory throws std::bad_alloc up front:
// left to the allocator it could be granted lazily and end with the process killed.
template <typename T>
std::unique_ptr<T[]> new_array(int64_t count) {
    if (count < 0 || uint64_t(count) > UINT64_MAX / sizeof(T)) throw std::bad_array_new_length();
    if (uint64_t(count) * sizeof(T) > physical_memory_bytes()) throw std::bad_alloc();
    return std::unique_ptr<T[]>(new T[size_t(count)]);
}

}  // namespace tavrin_l2::detail
