// Helpers shared by the fuzz targets: a reader that turns fuzz bytes into values
// (running dry gives zeros, never an error; its tail can be split off), the machine's
// physical memory, and a failure report that stops the process so that libFuzzer keeps
// the input.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavrin_l2::fuzz {

[[noreturn]] inline void fail(const char* what, long long a = 0, long long b = 0) {
    std::fprintf(stderr, "fuzz check failed: %s (%lld, %lld)\n", what, a, b);
    std::abort();
}

#define FUZZ_CHECK(cond, ...)                                       \
    do {                                                            \
        if (!(cond)) ::tavrin_l2::fuzz::fail(#cond, ##__VA_ARGS__); \
    } while (0)

inline std::uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return UINT64_MAX;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    template <typename T>
    T take() {
        T value{};
        const std::size_t n = size_ < sizeof(T) ? size_ : sizeof(T);
        if (n > 0) std::memcpy(&value, data_, n);
        data_ += n;
        size_ -= n;
        return value;
    }

    // One of `table` or, past its end, a small value: byte-sized choices keep the
    // interesting boundaries one mutation away.
    template <typename T, std::size_t N>
    T pick(const T (&table)[N], int small_range) {
        const std::uint8_t b = take<std::uint8_t>();
        if (b < N) return table[b];
        return static_cast<T>(b % small_range);
    }

    // The last `count` bytes (fewer when there are not as many), which this reader
    // then no longer holds.
    Bytes tail(std::size_t count) {
        const std::size_t n = size_ < count ? size_ : count;
        size_ -= n;
        return Bytes(data_ + size_, n);
    }

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

}  // namespace tavrin_l2::fuzz
