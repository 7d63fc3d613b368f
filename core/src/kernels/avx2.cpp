// AVX2 kernels. Eight database rows share one register, one row per lane, so every
// lane runs the scalar loop of its own row: the same operations, in the same order,
// each rounded to single precision. Rows are turned into lanes by transposing 8 x 16
// byte tiles in registers. Only built into the dispatch table when the CPU has AVX2.
#include <immintrin.h>

#include <algorithm>
#include <type_traits>

#include "kernels/kernels.hpp"

namespace tavrin_l2::kernels {
namespace {

constexpr int kLanes = 8;
constexpr int kTile = 16;  // columns per transposed tile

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
alignas(32) constexpr int8_t kSpreadLow[4][32] = {
    {0, -128, -128, -128, 1, -128, -128, -128, 2, -128, -128, -128, 3, -128, -128, -128, 0, -128, -128, -128, 1, -128, -128, -128, 2, -128, -128, -128, 3, -128, -128, -128},
    {4, -128, -128, -128, 5, -128, -128, -128, 6, -128, -128, -128, 7, -128, -128, -128, 4, -128, -128, -128, 5, -128, -128, -128, 6, -128, -128, -128, 7, -128, -128, -128},
    {8, -128, -128, -128, 9, -128, -128, -128, 10, -128, -128, -128, 11, -128, -128, -128, 8, -128, -128, -128, 9, -128, -128, -128, 10, -128, -128, -128, 11, -128, -128, -128},
    {12, -128, -128, -128, 13, -128, -128, -128, 14, -128, -128, -128, 15, -128, -128, -128, 12, -128, -128, -128, 13, -128, -128, -128, 14, -128, -128, -128, 15, -128, -128, -128},
};
alignas(32) constexpr int8_t kSpreadHigh[4][32] = {
    {-128, -128, -128, 0, -128, -128, -128, 1, -128, -128, -128, 2, -128, -128, -128, 3, -128, -128, -128, 0, -128, -128, -128, 1, -128, -128, -128, 2, -128, -128, -128, 3},
    {-128, -128, -128, 4, -128, -128, -128, 5, -128, -128, -128, 6, -128, -128, -128, 7, -128, -128, -128, 4, -128, -128, -128, 5, -128, -128, -128, 6, -128, -128, -128, 7},
    {-128, -128, -128, 8, -128, -128, -128, 9, -128, -128, -128, 10, -128, -128, -128, 11, -128, -128, -128, 8, -128, -128, -128, 9, -128, -128, -128, 10, -128, -128, -128, 11},
    {-128, -128, -128, 12, -128, -128, -128, 13, -128, -128, -128, 14, -128, -128, -128, 15, -128, -128, -128, 12, -128, -128, -128, 13, -128, -128, -128, 14, -128, -128, -128, 15},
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

constexpr int kWideGroups = 4;

// Calls kernel(groups, rows, first) over rows [0, count): 4 groups of 8 while they
// last, then single groups; row_at(r) gives row r. Returns the rows done (the rest,
// fewer than 8, go to the scalar reference).
template <typename RowAt, typename Kernel>
inline int64_t in_row_groups(int64_t count, RowAt row_at, Kernel kernel) {
    const uint8_t* p[kWideGroups * kLanes];
    int64_t r = 0;
    for (; r + kWideGroups * kLanes <= count; r += kWideGroups * kLanes) {
        for (int l = 0; l < kWideGroups * kLanes; ++l) p[l] = row_at(r + l);
        kernel(std::integral_constant<int, kWideGroups>{}, p, r);
    }
    for (; r + kLanes <= count; r += kLanes) {
        for (int l = 0; l < kLanes; ++l) p[l] = row_at(r + l);
        kernel(std::integral_constant<int, 1>{}, p, r);
    }
    return r;
}

// ---- exact distance, float query -------------------------------------------------

template <int G>
inline void l2_sq_groups(const uint8_t* const* rows, int32_t dim, const float* q, float* out) {
    __m256 acc[G];
    for (int g = 0; g < G; ++g) acc[g] = _mm256_setzero_ps();
    for_each_column_group<G>(rows, dim, [&](const Tile* tiles, int64_t t, int c) {
        const __m256 qc = _mm256_broadcast_ss(q + t);
        for (int g = 0; g < G; ++g) {
            const __m256 d = _mm256_sub_ps(column_u8(tiles[g], c), qc);
            acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(d, d));
        }
    });
    for (int g = 0; g < G; ++g) _mm256_storeu_ps(out + g * kLanes, acc[g]);
}

void l2_sq_rows_avx2(const uint8_t* rows, int64_t count, int32_t dim, const float* q,
                     float* out) {
    const int64_t done = in_row_groups(
        count, [&](int64_t r) { return rows + r * dim; },
        [&](auto groups, const uint8_t* const* p, int64_t r) {
            l2_sq_groups<decltype(groups)::value>(p, dim, q, out + r);
        });
    if (done < count) scalar_table().l2_sq_rows(rows + done * dim, count - done, dim, q, out + done);
}

void l2_sq_gather_avx2(const uint8_t* data, const int32_t* ids, int64_t count, int32_t dim,
                       const float* q, float* out) {
    const int64_t done = in_row_groups(
        count, [&](int64_t r) { return data + int64_t(ids[r]) * dim; },
        [&](auto groups, const uint8_t* const* p, int64_t r) {
            l2_sq_groups<decltype(groups)::value>(p, dim, q, out + r);
        });
    if (done < count) scalar_table().l2_sq_gather(data, ids + done, count - done, dim, q, out + done);
}

// ---- exact distance, byte-valued query ---------------------------------------------
// Integer arithmetic is exact, so one row's terms may be summed in any grouping.

inline __m256i sq_diff_sums(const uint8_t* row, const uint8_t* q, int32_t dim, int32_t& tail) {
    __m256i acc = _mm256_setzero_si256();
    const __m256i zero = _mm256_setzero_si256();
    int32_t t = 0;
    for (; t + 32 <= dim; t += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + t));
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + t));
        const __m256i ad = _mm256_sub_epi8(_mm256_max_epu8(x, y), _mm256_min_epu8(x, y));
        const __m256i lo = _mm256_unpacklo_epi8(ad, zero);
        const __m256i hi = _mm256_unpackhi_epi8(ad, zero);
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(lo, lo));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(hi, hi));
    }
    int32_t s = 0;
    for (; t < dim; ++t) {
        const int32_t d = int32_t(row[t]) - int32_t(q[t]);
        s += d * d;
    }
    tail = s;
    return acc;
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

inline void l2_sq_u8_8rows(const uint8_t* const rows[kLanes], const uint8_t* q, int32_t dim,
                           float* out) {
    __m256i acc[kLanes];
    alignas(32) int32_t tails[kLanes];
    for (int l = 0; l < kLanes; ++l) acc[l] = sq_diff_sums(rows[l], q, dim, tails[l]);
    const __m256i sums = _mm256_add_epi32(
        horizontal_sums(acc), _mm256_load_si256(reinterpret_cast<const __m256i*>(tails)));
    _mm256_storeu_ps(out, _mm256_cvtepi32_ps(sums));
}

void l2_sq_rows_u8_avx2(const uint8_t* rows, int64_t count, int32_t dim, const uint8_t* q,
                        float* out) {
    int64_t r = 0;
    for (; r + kLanes <= count; r += kLanes) {
        const uint8_t* p[kLanes];
        for (int l = 0; l < kLanes; ++l) p[l] = rows + (r + l) * dim;
        l2_sq_u8_8rows(p, q, dim, out + r);
    }
    if (r < count) scalar_table().l2_sq_rows_u8(rows + r * dim, count - r, dim, q, out + r);
}

void l2_sq_gather_u8_avx2(const uint8_t* data, const int32_t* ids, int64_t count, int32_t dim,
                          const uint8_t* q, float* out) {
    int64_t r = 0;
    for (; r + kLanes <= count; r += kLanes) {
        const uint8_t* p[kLanes];
        for (int l = 0; l < kLanes; ++l) p[l] = data + int64_t(ids[r + l]) * dim;
        l2_sq_u8_8rows(p, q, dim, out + r);
    }
    if (r < count) scalar_table().l2_sq_gather_u8(data, ids + r, count - r, dim, q, out + r);
}

// ---- inner products with a byte-valued query (batch search) ------------------------

void inner_products_u8_avx2(const uint8_t* rows, int64_t count, int32_t dim, const int16_t* q,
                            int32_t* out) {
    int64_t r = 0;
    for (; r + kLanes <= count; r += kLanes) {
        __m256i acc[kLanes];
        for (int l = 0; l < kLanes; ++l) acc[l] = _mm256_setzero_si256();
        int32_t t = 0;
        for (; t + 16 <= dim; t += 16) {
            const __m256i qv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + t));
            for (int l = 0; l < kLanes; ++l) {
                const __m256i x = _mm256_cvtepu8_epi16(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + (r + l) * dim + t)));
                acc[l] = _mm256_add_epi32(acc[l], _mm256_madd_epi16(x, qv));
            }
        }
        __m256i sums = horizontal_sums(acc);
        if (t < dim) {
            alignas(32) int32_t tails[kLanes];
            for (int l = 0; l < kLanes; ++l) {
                int32_t s = 0;
                for (int32_t u = t; u < dim; ++u) s += int32_t(rows[(r + l) * dim + u]) * int32_t(q[u]);
                tails[l] = s;
            }
            sums = _mm256_add_epi32(sums, _mm256_load_si256(reinterpret_cast<const __m256i*>(tails)));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + r), sums);
    }
    if (r < count) scalar_table().inner_products_u8(rows + r * dim, count - r, dim, q, out + r);
}

// ---- projections -----------------------------------------------------------------

// Columns transposed to floats at a time; the per-direction sums carry over between
// chunks, so the order of every sum is still t = 0, 1, ...
constexpr int64_t kColumnChunk = 256;

// acc[j] lane l = projection j of row l; *norm_sq lane l = squared norm of row l.
void project_8rows_lanes(const uint8_t* const rows[kLanes], int32_t dim, const float* proj,
                         int32_t stage1_dim, __m256 acc[64], __m256* norm_sq) {
    __m256 xf[kColumnChunk];
    __m256 sq = _mm256_setzero_ps();
    for (int32_t j = 0; j < stage1_dim; ++j) acc[j] = _mm256_setzero_ps();
    for (int64_t c0 = 0; c0 < dim; c0 += kColumnChunk) {
        const int64_t width = std::min<int64_t>(kColumnChunk, dim - c0);
        const uint8_t* shifted[kLanes];
        for (int l = 0; l < kLanes; ++l) shifted[l] = rows[l] + c0;
        for_each_tile(shifted, width, [&](const Tile& tile, int64_t t0, auto w) {
            for (int c = 0; c < w; ++c) {
                const __m256 x = column_u8(tile, c);
                xf[t0 + c] = x;
                sq = _mm256_add_ps(sq, _mm256_mul_ps(x, x));
            }
        });
        // Eight directions at a time: eight independent sums hide the latency of
        // the additions, each lane still summing its own row in t order.
        int32_t j = 0;
        for (; j + 8 <= stage1_dim; j += 8) {
            const float* p = proj + int64_t(j) * dim + c0;
            __m256 a[8];
            for (int u = 0; u < 8; ++u) a[u] = acc[j + u];
            for (int64_t t = 0; t < width; ++t) {
                const __m256 x = xf[t];
                for (int u = 0; u < 8; ++u)
                    a[u] = _mm256_add_ps(a[u], _mm256_mul_ps(x, _mm256_broadcast_ss(p + u * int64_t(dim) + t)));
            }
            for (int u = 0; u < 8; ++u) acc[j + u] = a[u];
        }
        for (; j < stage1_dim; ++j) {
            const float* p = proj + int64_t(j) * dim + c0;
            __m256 a = acc[j];
            for (int64_t t = 0; t < width; ++t)
                a = _mm256_add_ps(a, _mm256_mul_ps(xf[t], _mm256_broadcast_ss(p + t)));
            acc[j] = a;
        }
    }
    *norm_sq = sq;
}

void project_8rows(const uint8_t* const rows[kLanes], int32_t dim, const float* proj,
                   int32_t stage1_dim, float* out /* 8 x stage1_dim, row-major */) {
    __m256 acc[64], norm_sq;
    project_8rows_lanes(rows, dim, proj, stage1_dim, acc, &norm_sq);
    for (int32_t j = 0; j < stage1_dim; ++j) {
        alignas(32) float lanes[kLanes];
        _mm256_store_ps(lanes, acc[j]);
        for (int l = 0; l < kLanes; ++l) out[l * stage1_dim + j] = lanes[l];
    }
}

void project_rows_avx2(const uint8_t* rows, int64_t count, int32_t dim, const float* proj,
                       int32_t stage1_dim, float* out) {
    int64_t r = 0;
    if (stage1_dim <= 64) {
        for (; r + kLanes <= count; r += kLanes) {
            const uint8_t* p[kLanes];
            for (int l = 0; l < kLanes; ++l) p[l] = rows + (r + l) * dim;
            project_8rows(p, dim, proj, stage1_dim, out + r * stage1_dim);
        }
    }
    if (r < count)
        scalar_table().project_rows(rows + r * dim, count - r, dim, proj, stage1_dim,
                                    out + r * stage1_dim);
}

// ---- encoding -------------------------------------------------------------------

void encode_8rows(const uint8_t* const rows[kLanes], int32_t dim, const float* proj,
                  int32_t stage1_dim, const float* scales, int8_t* codes, float* norms,
                  float* resid_norms) {
    __m256 acc[64], norm_sq;
    project_8rows_lanes(rows, dim, proj, stage1_dim, acc, &norm_sq);
    const __m256 norm = _mm256_sqrt_ps(norm_sq);
    const __m256 half = _mm256_set1_ps(0.5f), minus_half = _mm256_set1_ps(-0.5f);
    const __m256 lowest = _mm256_set1_ps(-128.0f), highest = _mm256_set1_ps(127.0f);
    const __m256 zero = _mm256_setzero_ps();
    __m256 total = zero;
    alignas(32) int32_t q[64][kLanes];
    for (int32_t j = 0; j < stage1_dim; ++j) {
        const __m256 y = acc[j];
        total = _mm256_add_ps(total, _mm256_mul_ps(y, y));
        // +0.5 for y >= 0 (negative zero included), -0.5 otherwise; then clamping
        // before truncation gives the same integer as truncating and then clamping.
        const __m256 h = _mm256_blendv_ps(minus_half, half, _mm256_cmp_ps(y, zero, _CMP_GE_OQ));
        __m256 z = _mm256_add_ps(_mm256_div_ps(y, _mm256_broadcast_ss(scales + j)), h);
        z = _mm256_min_ps(_mm256_max_ps(z, lowest), highest);
        _mm256_store_si256(reinterpret_cast<__m256i*>(q[j]), _mm256_cvttps_epi32(z));
    }
    // max(m, 0) also turns NaN into 0: the second operand wins when either is NaN.
    const __m256 m = _mm256_max_ps(_mm256_sub_ps(_mm256_mul_ps(norm, norm), total), zero);
    _mm256_storeu_ps(norms, norm);
    _mm256_storeu_ps(resid_norms, _mm256_sqrt_ps(m));
    for (int l = 0; l < kLanes; ++l)
        for (int32_t j = 0; j < stage1_dim; ++j) codes[l * stage1_dim + j] = int8_t(q[j][l]);
}

void encode_rows_avx2(const uint8_t* rows, int64_t count, int32_t dim, const float* proj,
                      int32_t stage1_dim, const float* scales, int8_t* codes, float* norms,
                      float* resid_norms) {
    int64_t r = 0;
    for (; r + kLanes <= count; r += kLanes) {
        const uint8_t* p[kLanes];
        for (int l = 0; l < kLanes; ++l) p[l] = rows + (r + l) * dim;
        encode_8rows(p, dim, proj, stage1_dim, scales, codes + r * stage1_dim, norms + r,
                     resid_norms + r);
    }
    if (r < count)
        scalar_table().encode_rows(rows + r * dim, count - r, dim, proj, stage1_dim, scales,
                                   codes + r * stage1_dim, norms + r, resid_norms + r);
}

// ---- lower bounds ----------------------------------------------------------------

template <int G>
inline void lower_bounds_groups(const uint8_t* const* codes, const float* norms,
                                const float* resid_norms, const BoundQuery& bq, float* out) {
    __m256 dot[G];
    for (int g = 0; g < G; ++g) dot[g] = _mm256_setzero_ps();
    for_each_column_group<G>(codes, bq.stage1_dim, [&](const Tile* tiles, int64_t j, int c) {
        const __m256 scale = _mm256_broadcast_ss(bq.scales + j);
        const __m256 qp = _mm256_broadcast_ss(bq.qproj + j);
        for (int g = 0; g < G; ++g) {
            const __m256 v = _mm256_mul_ps(column_i8(tiles[g], c), scale);
            dot[g] = _mm256_add_ps(dot[g], _mm256_mul_ps(v, qp));
        }
    });
    const __m256 q_resid_norm = _mm256_set1_ps(bq.q_resid_norm);
    const __m256 q_quant_err = _mm256_set1_ps(bq.q_quant_err);
    const __m256 q_norm_sq = _mm256_set1_ps(bq.q_norm_sq);
    const __m256 slack = _mm256_set1_ps(1e-5f);
    for (int g = 0; g < G; ++g) {
        const int64_t r = g * kLanes;
        __m256 e = _mm256_mul_ps(q_resid_norm, _mm256_loadu_ps(resid_norms + r));
        e = _mm256_add_ps(e, dot[g]);
        e = _mm256_add_ps(q_quant_err, e);
        e = _mm256_add_ps(e, slack);
        const __m256 nrm = _mm256_loadu_ps(norms + r);
        const __m256 lhs = _mm256_add_ps(_mm256_mul_ps(nrm, nrm), q_norm_sq);
        _mm256_storeu_ps(out + r, _mm256_sub_ps(lhs, _mm256_add_ps(e, e)));
    }
}

void lower_bounds_avx2(const int8_t* codes, const float* norms, const float* resid_norms,
                       int64_t count, const BoundQuery& bq, float* out) {
    const int32_t s = bq.stage1_dim;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(codes);
    const int64_t done = in_row_groups(
        count, [&](int64_t r) { return bytes + r * s; },
        [&](auto groups, const uint8_t* const* p, int64_t r) {
            lower_bounds_groups<decltype(groups)::value>(p, norms + r, resid_norms + r, bq, out + r);
        });
    if (done < count)
        scalar_table().lower_bounds(codes + done * s, norms + done, resid_norms + done,
                                    count - done, bq, out + done);
}

}  // namespace

const KernelTable& avx2_table() {
    static const KernelTable table{"avx2",
                                   l2_sq_rows_avx2,
                                   l2_sq_gather_avx2,
                                   l2_sq_rows_u8_avx2,
                                   l2_sq_gather_u8_avx2,
                                   inner_products_u8_avx2,
                                   project_rows_avx2,
                                   encode_rows_avx2,
                                   lower_bounds_avx2};
    return table;
}

}  // namespace tavrin_l2::kernels
