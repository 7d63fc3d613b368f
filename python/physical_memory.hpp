// What fits in this machine's memory: the answers of a search are filled completely,
// so they are refused up front when they could not fit, rather than risk the process
// being killed.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <new>
#include <optional>

namespace tavrin_l2::python {

// The machine's physical memory in bytes, or a negative number when it is unknown.
inline double physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page_size > 0 ? double(pages) * double(page_size) : -1.0;
}

inline void refuse_beyond_memory(double bytes) {
    const double memory = physical_memory();
    if (memory > 0.0 && bytes > memory) throw std::bad_alloc();
}

// Rows a range answer may hold before it no longer fits in memory (12 bytes each,
// twice over while it is copied out); -1 when the memory is unknown.
inline int64_t rows_that_fit() {
    const double memory = physical_memory();
    return memory > 0.0 ? int64_t(memory / 24.0) : -1;
}

}  // namespace tavrin_l2::python
