// AVX2 kernels of the distances, projections, encoding, bounds and mask rows. Eight
// database rows share one register, one row per lane (see avx2_tiles-inl.hpp), so
// every lane runs the scalar loop of its own row: the same operations, in the same
// order, each rounded to single precision. Only called through the AVX2 table, which
// kernels/levels.cpp hands out after the CPU check; nothing here runs before it.
#include "kernels/avx2.hpp"

#include <immintrin.h>

#include <algorithm>
#include <type_traits>

#include <tavrin_l2/tavrin_l2.hpp>

#include "kernels/avx2_tiles-inl.hpp"

namespace tavrin_l2::kernels::avx2 {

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

void l2_sq_rows(const uint8_t* rows, int64_t count, int32_t dim, const float* q, float* out) {
    const int64_t done = in_row_groups(
        count, [&](int64_t r) { return rows + r * dim; },
        [&](auto groups, const uint8_t* const* p, int64_t r) {
            constexpr int64_t kRows = decltype(groups)::value * kLanes;
            prefetch_stream(rows + (r + kStreamAhead) * dim, kRows * dim);
            l2_sq_groups<decltype(groups)::value>(p, dim, q, out + r);
        });
    in_last_group(
        done, count, [&](int64_t r) { return rows + r * dim; }, out,
        [&](const uint8_t* const* p, float* values) { l2_sq_groups<1>(p, dim, q, values); });
}

void l2_sq_gather(const uint8_t* data, const int32_t* ids, int64_t count, int32_t dim,
                  const float* q, float* out) {
    prefetch_rows(data, ids, 0, kGatherAhead, count, dim);
    const int64_t done = in_row_groups(
        count, [&](int64_t r) { return data + int64_t(ids[r]) * dim; },
        [&](auto groups, const uint8_t* const* p, int64_t r) {
            prefetch_rows(data, ids, r + kGatherAhead, decltype(groups)::value * kLanes, count,
                          dim);
            l2_sq_groups<decltype(groups)::value>(p, dim, q, out + r);
        });
    in_last_group(
        done, count, [&](int64_t r) { return data + int64_t(ids[r]) * dim; }, out,
        [&](const uint8_t* const* p, float* values) { l2_sq_groups<1>(p, dim, q, values); });
}

// ---- exact distance, byte-valued query ---------------------------------------------
// Integer arithmetic is exact, so one row's terms may be summed in any grouping.

template <typename Width>
inline __m256i sq_diff_sums(const uint8_t* row, const uint8_t* q, Width dim, int32_t& tail) {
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

template <typename Width>
inline void l2_sq_u8_8rows(const uint8_t* const rows[kLanes], const uint8_t* q, Width dim,
                           float* out) {
    __m256i acc[kLanes];
    alignas(32) int32_t tails[kLanes];
    for (int l = 0; l < kLanes; ++l) acc[l] = sq_diff_sums(rows[l], q, dim, tails[l]);
    const __m256i sums = _mm256_add_epi32(
        horizontal_sums(acc), _mm256_load_si256(reinterpret_cast<const __m256i*>(tails)));
    _mm256_storeu_ps(out, _mm256_cvtepi32_ps(sums));
}

// Each row's sum is one vector of partial sums, so eight rows already keep the adder
// busy: single row groups.
void l2_sq_rows_u8(const uint8_t* rows, int64_t count, int32_t dim, const uint8_t* q, float* out) {
    int64_t done = 0;
    with_width(dim, [&](auto width) {
        done = in_row_groups<1>(
            count, [&](int64_t r) { return rows + r * width; },
            [&](auto, const uint8_t* const* p, int64_t r) {
                prefetch_stream(rows + (r + kStreamAhead) * width, kLanes * width);
                l2_sq_u8_8rows(p, q, width, out + r);
            });
    });
    in_last_group(
        done, count, [&](int64_t r) { return rows + r * dim; }, out,
        [&](const uint8_t* const* p, float* values) { l2_sq_u8_8rows(p, q, dim, values); });
}

void l2_sq_gather_u8(const uint8_t* data, const int32_t* ids, int64_t count, int32_t dim,
                     const uint8_t* q, float* out) {
    prefetch_rows(data, ids, 0, kGatherAhead, count, dim);
    int64_t done = 0;
    with_width(dim, [&](auto width) {
        done = in_row_groups<1>(
            count, [&](int64_t r) { return data + int64_t(ids[r]) * width; },
            [&](auto, const uint8_t* const* p, int64_t r) {
                prefetch_rows(data, ids, r + kGatherAhead, kLanes, count, width);
                l2_sq_u8_8rows(p, q, width, out + r);
            });
    });
    in_last_group(
        done, count, [&](int64_t r) { return data + int64_t(ids[r]) * dim; }, out,
        [&](const uint8_t* const* p, float* values) { l2_sq_u8_8rows(p, q, dim, values); });
}

// ---- projections -----------------------------------------------------------------

// Columns transposed to floats at a time; the per-direction sums carry over between
// chunks, so the order of every sum is still t = 0, 1, ...
constexpr int64_t kColumnChunk = 256;

// acc[j] lane l = projection j of row l; *norm_sq lane l = squared norm of row l.
static void project_8rows_lanes(const uint8_t* const rows[kLanes], int32_t dim, const float* proj,
                                int32_t stage1_dim, __m256 acc[kMaxStage1Dim], __m256* norm_sq) {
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
                    a[u] = _mm256_add_ps(
                        a[u], _mm256_mul_ps(x, _mm256_broadcast_ss(p + u * int64_t(dim) + t)));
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

static void project_8rows(const uint8_t* const rows[kLanes], int32_t dim, const float* proj,
                          int32_t stage1_dim, float* out /* 8 x stage1_dim, row-major */) {
    __m256 acc[kMaxStage1Dim], norm_sq;
    project_8rows_lanes(rows, dim, proj, stage1_dim, acc, &norm_sq);
    for (int32_t j = 0; j < stage1_dim; ++j) {
        alignas(32) float lanes[kLanes];
        _mm256_store_ps(lanes, acc[j]);
        for (int l = 0; l < kLanes; ++l) out[l * stage1_dim + j] = lanes[l];
    }
}

// The eight direction sums of project_8rows_lanes hide the add latency: single groups.
void project_rows(const uint8_t* rows, int64_t count, int32_t dim, const float* proj,
                  int32_t stage1_dim, float* out) {
    int64_t r = 0;
    if (stage1_dim <= kMaxStage1Dim) {
        r = in_row_groups<1>(
            count, [&](int64_t i) { return rows + i * dim; },
            [&](auto, const uint8_t* const* p, int64_t i) {
                project_8rows(p, dim, proj, stage1_dim, out + i * stage1_dim);
            });
    }
    if (r < count)
        scalar_table().project_rows(rows + r * dim, count - r, dim, proj, stage1_dim,
                                    out + r * stage1_dim);
}

// ---- encoding -------------------------------------------------------------------

static void encode_8rows(const uint8_t* const rows[kLanes], int32_t dim, const float* proj,
                         int32_t stage1_dim, const float* scales, int8_t* codes, float* norms,
                         float* resid_norms) {
    __m256 acc[kMaxStage1Dim], norm_sq;
    project_8rows_lanes(rows, dim, proj, stage1_dim, acc, &norm_sq);
    const __m256 norm = _mm256_sqrt_ps(norm_sq);
    const __m256 half = _mm256_set1_ps(0.5f), minus_half = _mm256_set1_ps(-0.5f);
    const __m256 lowest = _mm256_set1_ps(-128.0f), highest = _mm256_set1_ps(127.0f);
    const __m256 zero = _mm256_setzero_ps();
    __m256 total = zero;
    alignas(32) int32_t q[kMaxStage1Dim][kLanes];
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

void encode_rows(const uint8_t* rows, int64_t count, int32_t dim, const float* proj,
                 int32_t stage1_dim, const float* scales, int8_t* codes, float* norms,
                 float* resid_norms) {
    const int64_t r = in_row_groups<1>(
        count, [&](int64_t i) { return rows + i * dim; },
        [&](auto, const uint8_t* const* p, int64_t i) {
            encode_8rows(p, dim, proj, stage1_dim, scales, codes + i * stage1_dim, norms + i,
                         resid_norms + i);
        });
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

void lower_bounds(const int8_t* codes, const float* norms, const float* resid_norms, int64_t count,
                  const BoundQuery& bq, float* out) {
    const int32_t s = bq.stage1_dim;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(codes);
    const int64_t done = in_row_groups(
        count, [&](int64_t r) { return bytes + r * s; },
        [&](auto groups, const uint8_t* const* p, int64_t r) {
            lower_bounds_groups<decltype(groups)::value>(p, norms + r, resid_norms + r, bq,
                                                         out + r);
        });
    if (done < count)
        scalar_table().lower_bounds(codes + done * s, norms + done, resid_norms + done,
                                    count - done, bq, out + done);
}

// ---- distances to rows blocked eight to a register ---------------------------------

// P points against G blocks: P x G independent sums hide the additions' latency, and
// each block's loads serve every point.
template <int P, int G>
inline void sq_distances_tile(const float* table, const float* row_sq, int64_t b, int32_t width,
                              const float* points, const float* point_sq, int64_t stride,
                              float* out) {
    __m256 acc[P][G];
    for (int p = 0; p < P; ++p)
        for (int g = 0; g < G; ++g) acc[p][g] = _mm256_setzero_ps();
    const float* column = table + b * width * 8;
    for (int32_t t = 0; t < width; ++t) {
        __m256 row[G];
        for (int g = 0; g < G; ++g) row[g] = _mm256_loadu_ps(column + (g * width + t) * 8);
        for (int p = 0; p < P; ++p) {
            const __m256 x = _mm256_broadcast_ss(points + p * width + t);
            for (int g = 0; g < G; ++g)
                acc[p][g] = _mm256_add_ps(acc[p][g], _mm256_mul_ps(x, row[g]));
        }
    }
    const __m256 two = _mm256_set1_ps(2.0f);
    for (int p = 0; p < P; ++p) {
        const __m256 psq = _mm256_broadcast_ss(point_sq + p);
        for (int g = 0; g < G; ++g) {
            const __m256 both = _mm256_add_ps(psq, _mm256_loadu_ps(row_sq + (b + g) * 8));
            _mm256_storeu_ps(out + p * stride + (b + g) * 8,
                             _mm256_sub_ps(both, _mm256_mul_ps(two, acc[p][g])));
        }
    }
}

template <int P>
inline void sq_distances_of_points(const float* table, const float* row_sq, int64_t blocks,
                                   int32_t width, const float* points, const float* point_sq,
                                   int64_t stride, float* out) {
    int64_t b = 0;
    for (; b + 4 <= blocks; b += 4)
        sq_distances_tile<P, 4>(table, row_sq, b, width, points, point_sq, stride, out);
    for (; b < blocks; ++b)
        sq_distances_tile<P, 1>(table, row_sq, b, width, points, point_sq, stride, out);
}

void blocked_sq_distances(const float* table, const float* row_sq, int64_t blocks, int32_t width,
                          const float* points, const float* point_sq, int32_t npoints,
                          int64_t stride, float* out) {
    int32_t p = 0;
    for (; p + 2 <= npoints; p += 2)
        sq_distances_of_points<2>(table, row_sq, blocks, width, points + p * width, point_sq + p,
                                  stride, out + p * stride);
    for (; p < npoints; ++p)
        sq_distances_of_points<1>(table, row_sq, blocks, width, points + p * width, point_sq + p,
                                  stride, out + p * stride);
}

// ---- rows of a mask ----------------------------------------------------------------

// Bit b set when byte b of the 64 at p is not zero.
inline uint64_t nonzero_bits64(const uint8_t* p) {
    const __m256i zero = _mm256_setzero_si256();
    const uint32_t low = ~uint32_t(_mm256_movemask_epi8(
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), zero)));
    const uint32_t high = ~uint32_t(_mm256_movemask_epi8(
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), zero)));
    return uint64_t(low) | uint64_t(high) << 32;
}

// Writes base + b for each set bit b of `bits`, ascending; returns how many. The first
// four are written whatever their number: in a sparse mask a word holds a row or two,
// and a loop would guess wrong at its end on nearly every word. Those past the word's
// last row land where the next rows go, or in the room kRowsSlack leaves.
inline int64_t append_bits(uint64_t bits, int32_t base, int32_t* out) {
    const int64_t count = __builtin_popcountll(bits);
    for (int j = 0; j < 4; ++j) {
        out[j] = base + __builtin_ctzll(bits | uint64_t(1) << 63);
        bits &= bits - 1;
    }
    for (int j = 4; bits; bits &= bits - 1) out[j++] = base + __builtin_ctzll(bits);
    return count;
}

// 256 bytes with none set cost eight loads and one test: a sparse mask skips most of
// its bytes at that price.
int64_t nonzero_rows(const uint8_t* mask, int32_t first, int64_t count, int32_t* out) {
    const auto at = [&](int64_t p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mask + p));
    };
    int64_t held = 0, p = 0;
    for (; p + 256 <= count; p += 256) {
        const __m256i any =
            _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(at(p), at(p + 32)),
                                            _mm256_or_si256(at(p + 64), at(p + 96))),
                            _mm256_or_si256(_mm256_or_si256(at(p + 128), at(p + 160)),
                                            _mm256_or_si256(at(p + 192), at(p + 224))));
        if (_mm256_testz_si256(any, any)) continue;
        uint64_t words[4];
        int64_t set = 0;
        for (int j = 0; j < 4; ++j) {
            words[j] = nonzero_bits64(mask + p + 64 * j);
            set += __builtin_popcountll(words[j]);
        }
        if (set == 256) {
            // Every row: consecutive numbers, eight to a store.
            const __m256i step = _mm256_set1_epi32(8);
            __m256i rows = _mm256_add_epi32(_mm256_set1_epi32(first + int32_t(p)),
                                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
            for (int j = 0; j < 32; ++j, rows = _mm256_add_epi32(rows, step))
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + held + 8 * j), rows);
            held += 256;
        } else if (set > 16) {
            // Dense words: a loop over each word's bits runs long, and its end is
            // rarely guessed wrong.
            for (int j = 0; j < 4; ++j)
                for (uint64_t bits = words[j]; bits; bits &= bits - 1)
                    out[held++] = first + int32_t(p + 64 * j) + __builtin_ctzll(bits);
        } else {
            for (int j = 0; j < 4; ++j)
                held += append_bits(words[j], first + int32_t(p + 64 * j), out + held);
        }
    }
    for (; p + 64 <= count; p += 64)
        held += append_bits(nonzero_bits64(mask + p), first + int32_t(p), out + held);
    for (; p < count; ++p)
        if (mask[p]) out[held++] = first + int32_t(p);
    return held;
}

}  // namespace tavrin_l2::kernels::avx2
