// Loops shared by the searches: blocks of rows scored on a team of threads, and the
// packing of their values into pair keys.
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>

#include "common/pair_order.hpp"
#include "common/parallel.hpp"

namespace tavrin_l2::detail {

// Rows scored per kernel call; their values wait in a small stack buffer.
constexpr int64_t kScanBlock = 256;

// Calls score_block(first, count, values) for blocks of [0, n) in parallel and
// sink(first, count, values) right after, on the same thread. bytes_per_row sizes the
// work for the choice of a team.
template <typename ScoreBlock, typename Sink>
void scan_blocks(int64_t n, int64_t bytes_per_row, ScoreBlock score_block, Sink sink) {
    const int64_t blocks = (n + kScanBlock - 1) / kScanBlock;
    const auto block = [&](int64_t b) {
        const int64_t first = b * kScanBlock;
        const int64_t count = std::min(kScanBlock, n - first);
        float values[kScanBlock];
        score_block(first, count, values);
        sink(first, count, values);
    };
    // A region costs its runtime call even when it runs on one thread (an `if` clause
    // keeps the call): a few rows (a walk's group, one list of a partitioned index)
    // go without one.
    if (!worth_a_team(n * bytes_per_row)) {
        for (int64_t b = 0; b < blocks; ++b) block(b);
        return;
    }
#pragma omp parallel for schedule(static)
    for (int64_t b = 0; b < blocks; ++b) block(b);
}

// keys[p] = (score p, index_of(p)) for p in [0, n).
template <typename ScoreBlock, typename IndexOf>
void scan_to_keys(uint64_t* keys, int64_t n, int64_t bytes_per_row, ScoreBlock score_block,
                  IndexOf index_of) {
    scan_blocks(n, bytes_per_row, score_block,
                [&](int64_t first, int64_t count, const float* values) {
                    for (int64_t r = 0; r < count; ++r)
                        keys[first + r] = pair_key(values[r], index_of(first + r));
                });
}

// Calls body(slice, begin, end) for the slices of Slices::for_team(n, bytes_per_row),
// in parallel.
template <typename Body>
void for_each_slice(const Slices& slices, Body body) {
    parallel_for_each(slices.count, [&](int64_t s) { body(s, slices.begin(s), slices.end(s)); });
}

// Calls body(slice, first, count) for the blocks of at most kScanBlock rows of every
// slice; a slice's blocks run in order, on one thread.
template <typename Body>
void for_each_slice_block(const Slices& slices, Body body) {
    for_each_slice(slices, [&](int64_t s, int64_t begin, int64_t end) {
        for (int64_t first = begin; first < end; first += kScanBlock)
            body(s, first, std::min(kScanBlock, end - first));
    });
}

// Calls at(r) for every r in [0, count) with values[r] <= limit (never for NaN), in
// order. Past the first rows of a search almost every value is above its limit, so
// sixteen are compared at a time (SSE2 is part of every x86-64 CPU) and only the
// set bits of their mask are visited: a branch on each value would mispredict
// whenever a few in ten pass. `limit` is read again before every call, so at() may
// lower it; a value above the limit a mask was made with is above every later one.
template <typename At>
inline void for_each_at_most(const float* values, int64_t count, const float& limit, At at) {
    int64_t r = 0;
    for (; r + 16 <= count; r += 16) {
        const __m128 cut = _mm_set1_ps(limit);
        const unsigned mask =
            unsigned(_mm_movemask_ps(_mm_cmple_ps(_mm_loadu_ps(values + r), cut))) |
            unsigned(_mm_movemask_ps(_mm_cmple_ps(_mm_loadu_ps(values + r + 4), cut))) << 4 |
            unsigned(_mm_movemask_ps(_mm_cmple_ps(_mm_loadu_ps(values + r + 8), cut))) << 8 |
            unsigned(_mm_movemask_ps(_mm_cmple_ps(_mm_loadu_ps(values + r + 12), cut))) << 12;
        for (unsigned bits = mask; bits; bits &= bits - 1) {
            const int64_t s = r + __builtin_ctz(bits);
            if (values[s] <= limit) at(s);
        }
    }
    for (; r < count; ++r)
        if (values[r] <= limit) at(r);
}

}  // namespace tavrin_l2::detail
