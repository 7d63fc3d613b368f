// Row tiles for the AVX2 kernels: eight database rows share one register, one row
// per 32-bit lane, so every lane runs the scalar loop of its own row. Rows become
// lanes by transposing 8 x 16 byte tiles in registers.
//
// Only for translation units compiled with -mavx2 (the kernel files of that level).
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace tavrin_l2::kernels::avx2 {

inline constexpr int kLanes = 8;
inline constexpr int kTile = 16;  // columns per transposed tile

// 16 columns of 8 rows, transposed in registers. quad[g] holds columns 4g .. 4g+3:
// in its low 128 bits the bytes of rows 0-3, in its high 128 bits those of rows 4-7,
// four consecutive bytes (one per row) per column. One byte shuffle then spreads a
// column over the eight 32-bit lanes, row l in lane l.
struct Tile {
    __m256i quad[4];
};

inline __m256i load_row_pair(const uint8_t* low, const uint8_t* high) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
}

inline Tile transpose_tile(const uint8_t* const rows[kLanes], int64_t offset) {
    __m256i a[4];
    for (int r = 0; r < 4; ++r) a[r] = load_row_pair(rows[r] + offset, rows[r + 4] + offset);
    const __m256i b0 = _mm256_unpacklo_epi8(a[0], a[1]);  // rows 0,1 (4,5): columns 0-7
    const __m256i b1 = _mm256_unpackhi_epi8(a[0], a[1]);  // columns 8-15
    const __m256i b2 = _mm256_unpacklo_epi8(a[2], a[3]);  // rows 2,3 (6,7)
    const __m256i b3 = _mm256_unpackhi_epi8(a[2], a[3]);
    Tile t;
    t.quad[0] = _mm256_unpacklo_epi16(b0, b2);
    t.quad[1] = _mm256_unpackhi_epi16(b0, b2);
    t.quad[2] = _mm256_unpacklo_epi16(b1, b3);
    t.quad[3] = _mm256_unpackhi_epi16(b1, b3);
    return t;
}

// Byte shuffles that move column j of a quad into the low byte (zero-extended) or the
// high byte (for a sign-extending shift) of every 32-bit lane; -128 clears a byte.
alignas(32) inline constexpr int8_t kSpreadLow[4][32] = {
    {0, -128, -128, -128, 1, -128, -128, -128, 2, -128, -128, -128, 3, -128, -128, -128,
     0, -128, -128, -128, 1, -128, -128, -128, 2, -128, -128, -128, 3, -128, -128, -128},
    {4, -128, -128, -128, 5, -128, -128, -128, 6, -128, -128, -128, 7, -128, -128, -128,
     4, -128, -128, -128, 5, -128, -128, -128, 6, -128, -128, -128, 7, -128, -128, -128},
    {8, -128, -128, -128, 9, -128, -128, -128, 10, -128, -128, -128, 11, -128, -128, -128,
     8, -128, -128, -128, 9, -128, -128, -128, 10, -128, -128, -128, 11, -128, -128, -128},
    {12, -128, -128, -128, 13, -128, -128, -128, 14, -128, -128, -128, 15, -128, -128, -128,
     12, -128, -128, -128, 13, -128, -128, -128, 14, -128, -128, -128, 15, -128, -128, -128},
};
alignas(32) inline constexpr int8_t kSpreadHigh[4][32] = {
    {-128, -128, -128, 0, -128, -128, -128, 1, -128, -128, -128, 2, -128, -128, -128, 3,
     -128, -128, -128, 0, -128, -128, -128, 1, -128, -128, -128, 2, -128, -128, -128, 3},
    {-128, -128, -128, 4, -128, -128, -128, 5, -128, -128, -128, 6, -128, -128, -128, 7,
     -128, -128, -128, 4, -128, -128, -128, 5, -128, -128, -128, 6, -128, -128, -128, 7},
    {-128, -128, -128, 8, -128, -128, -128, 9, -128, -128, -128, 10, -128, -128, -128, 11,
     -128, -128, -128, 8, -128, -128, -128, 9, -128, -128, -128, 10, -128, -128, -128, 11},
    {-128, -128, -128, 12, -128, -128, -128, 13, -128, -128, -128, 14, -128, -128, -128, 15,
     -128, -128, -128, 12, -128, -128, -128, 13, -128, -128, -128, 14, -128, -128, -128, 15},
};

inline __m256i spread(const int8_t (&table)[4][32], int j) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(table[j]));
}

inline __m256 column_u8(const Tile& t, int col) {
    return _mm256_cvtepi32_ps(_mm256_shuffle_epi8(t.quad[col >> 2], spread(kSpreadLow, col & 3)));
}

inline __m256 column_i8(const Tile& t, int col) {
    const __m256i high = _mm256_shuffle_epi8(t.quad[col >> 2], spread(kSpreadHigh, col & 3));
    return _mm256_cvtepi32_ps(_mm256_srai_epi32(high, 24));
}

// Columns past the last full tile: copied into zero-padded rows so the same transpose
// applies; only the first `width` columns of the result are used.
inline Tile transpose_tail(const uint8_t* const rows[kLanes], int64_t offset, int64_t width) {
    alignas(16) uint8_t pad[kLanes][kTile] = {};
    const uint8_t* padded[kLanes];
    for (int r = 0; r < kLanes; ++r) {
        std::copy_n(rows[r] + offset, width, pad[r]);
        padded[r] = pad[r];
    }
    return transpose_tile(padded, 0);
}

// Full tiles pass their width as a compile-time constant, so column loops unroll and
// every shuffle mask is a constant.
using FullWidth = std::integral_constant<int64_t, kTile>;

// Calls fn(tile, first_column, width) for the tiles of `dim` columns, in column order.
template <typename Fn>
inline void for_each_tile(const uint8_t* const rows[kLanes], int64_t dim, Fn fn) {
    int64_t t = 0;
    for (; t + kTile <= dim; t += kTile) fn(transpose_tile(rows, t), t, FullWidth{});
    if (t < dim) fn(transpose_tail(rows, t, dim - t), t, dim - t);
}

// The same for G groups of 8 rows at once (rows[8g .. 8g+7] form group g): G
// independent sums per column keep the adder busy instead of waiting on one chain.
template <int G, typename Fn>
inline void for_each_tile_group(const uint8_t* const* rows, int64_t dim, Fn fn) {
    Tile tiles[G];
    int64_t t = 0;
    for (; t + kTile <= dim; t += kTile) {
        for (int g = 0; g < G; ++g) tiles[g] = transpose_tile(rows + g * kLanes, t);
        fn(tiles, t, FullWidth{});
    }
    if (t < dim) {
        for (int g = 0; g < G; ++g) tiles[g] = transpose_tail(rows + g * kLanes, t, dim - t);
        fn(tiles, t, dim - t);
    }
}

// Calls column(tiles, t, c) for every column t of `dim`, in order (c is its place in
// the current tile). Full tiles are walked a quad at a time, written out, so every
// shuffle mask is a constant: the compiler does not unroll that loop by itself.
template <int G, typename Column>
inline void for_each_column_group(const uint8_t* const* rows, int64_t dim, Column column) {
    for_each_tile_group<G>(rows, dim, [&](const Tile* tiles, int64_t t0, auto width) {
        if constexpr (std::is_same_v<decltype(width), FullWidth>) {
            for (int c = 0; c < kTile; c += 4) {
                column(tiles, t0 + c, c);
                column(tiles, t0 + c + 1, c + 1);
                column(tiles, t0 + c + 2, c + 2);
                column(tiles, t0 + c + 3, c + 3);
            }
        } else {
            for (int c = 0; c < width; ++c) column(tiles, t0 + c, c);
        }
    });
}

// Calls fn(width) with the width as a compile-time constant when it is a common one
// (32 and 64 for the codes, 128 for SIFT's rows), else as a run-time value. A known
// width lets a row loop unroll and keep its sums and the query in registers; with the
// width known only at run time they spill, and the codes' kernel took a quarter longer.
template <typename Fn>
inline void with_width(int32_t width, Fn fn) {
    switch (width) {
        case 32: return fn(std::integral_constant<int32_t, 32>{});
        case 64: return fn(std::integral_constant<int32_t, 64>{});
        case 128: return fn(std::integral_constant<int32_t, 128>{});
        default: return fn(width);
    }
}

inline constexpr int kWideGroups = 4;

// Calls kernel(groups, rows, first) over rows [0, count): WideGroups groups of 8 while
// they last, then single groups; row_at(r) gives row r, as any pointer type. Returns
// the rows done (the rest, fewer than 8, go to the scalar reference). Kernels whose
// lanes already hide their latency pass WideGroups = 1.
template <int WideGroups = kWideGroups, typename RowAt, typename Kernel>
inline int64_t in_row_groups(int64_t count, RowAt row_at, Kernel kernel) {
    using Row = decltype(row_at(int64_t(0)));
    Row p[WideGroups * kLanes];
    int64_t r = 0;
    if constexpr (WideGroups > 1) {
        for (; r + WideGroups * kLanes <= count; r += WideGroups * kLanes) {
            for (int l = 0; l < WideGroups * kLanes; ++l) p[l] = row_at(r + l);
            kernel(std::integral_constant<int, WideGroups>{}, p, r);
        }
    }
    for (; r + kLanes <= count; r += kLanes) {
        for (int l = 0; l < kLanes; ++l) p[l] = row_at(r + l);
        kernel(std::integral_constant<int, 1>{}, p, r);
    }
    return r;
}

// The rows past the last whole group, scored as one group whose missing lanes repeat
// the last row: every lane computes its own row's value, so the repeated lanes change
// nothing and are dropped. kernel(rows, values) writes eight values. A short call (a
// few rows of one list) then runs at this level's speed rather than the scalar one's.
template <typename RowAt, typename Kernel>
inline void in_last_group(int64_t done, int64_t count, RowAt row_at, float* out, Kernel kernel) {
    if (done >= count) return;
    using Row = decltype(row_at(int64_t(0)));
    Row p[kLanes];
    for (int l = 0; l < kLanes; ++l) p[l] = row_at(std::min<int64_t>(done + l, count - 1));
    alignas(32) float values[kLanes];
    kernel(p, values);
    std::copy_n(values, count - done, out + done);
}

// Rows a pass over consecutive rows asks for ahead of the ones it scores. One thread's
// pass over the codes runs at the speed of memory, and the hardware's own prefetch
// left about a sixth of that on the table here (AMD EPYC, 2 threads, 1,000,000 rows).
inline constexpr int64_t kStreamAhead = 128;

// Asks for the cache lines of bytes [p, p + bytes): every line they touch, since a
// borrowed base need not start on one, and a line left out stalls the kernel on every
// row. A prefetch never faults, so the lines may lie past the end of a stream.
inline void prefetch_stream(const void* p, int64_t bytes) {
    constexpr uintptr_t kLine = 64;
    const uintptr_t first = reinterpret_cast<uintptr_t>(p);
    for (uintptr_t line = first & ~(kLine - 1); line < first + uintptr_t(bytes); line += kLine)
        _mm_prefetch(reinterpret_cast<const char*>(line), _MM_HINT_T0);
}

// Rows a gather asks for ahead of the ones it scores: random rows miss every cache,
// and a few dozen requests in flight hide most of the memory latency.
inline constexpr int64_t kGatherAhead = 32;

// Asks for the cache lines of rows ids[from .. from + rows), those below count.
inline void prefetch_rows(const uint8_t* data, const int32_t* ids, int64_t from, int64_t rows,
                          int64_t count, int64_t row_bytes) {
    const int64_t end = std::min(count, from + rows);
    for (int64_t r = from; r < end; ++r)
        prefetch_stream(data + int64_t(ids[r]) * row_bytes, row_bytes);
}

// Sums each of eight vectors horizontally: lane l of the result is the sum of v[l].
inline __m256i horizontal_sums(const __m256i v[kLanes]) {
    const __m256i a = _mm256_hadd_epi32(v[0], v[1]);
    const __m256i b = _mm256_hadd_epi32(v[2], v[3]);
    const __m256i c = _mm256_hadd_epi32(v[4], v[5]);
    const __m256i d = _mm256_hadd_epi32(v[6], v[7]);
    const __m256i ab = _mm256_hadd_epi32(a, b);  // per 128-bit half: rows 0,1,2,3
    const __m256i cd = _mm256_hadd_epi32(c, d);  // rows 4,5,6,7
    const __m256i lo = _mm256_permute2x128_si256(ab, cd, 0x20);
    const __m256i hi = _mm256_permute2x128_si256(ab, cd, 0x31);
    return _mm256_add_epi32(lo, hi);
}

}  // namespace tavrin_l2::kernels::avx2
