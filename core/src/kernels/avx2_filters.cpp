// AVX2 integer kernels of the filters. Integer sums are exact in any grouping, so a
// row's products are added sixteen at a time (vpmaddwd) and its eight partial sums
// folded at the end; eight rows at once share the folding.
#include <immintrin.h>

#include "kernels/avx2.hpp"
#include "kernels/avx2_tiles-inl.hpp"

namespace tavrin_l2::kernels::avx2 {
namespace {

// Sixteen bytes of a row widened to int16: zero-extended for database rows,
// sign-extended for codes.
inline __m256i load_widened16(const uint8_t* p) {
    // Zero extension keeps bytes 128 to 255 positive in the signed int16 lanes that vpmaddwd
    // multiplies. Sixteen bytes are read unconditionally, so the caller must have that many left
    // in the row.
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline __m256i load_widened16(const int8_t* p) {
    return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// out[l] = sum over t < width of rows[l][t] * weights[t] (or rows[l][t]^2 with
// Squares), for eight rows.
template <bool Squares, typename T, typename Width>
inline void dots_8rows(const T* const rows[kLanes], Width width, const int16_t* weights,
                       int32_t* out) {
    // Each accumulator holds eight partial int32 sums of one row. The adds wrap without
    // saturating, so a row's full sum has to fit int32; for squares it does up to 33025 columns,
    // since 33025 * 255 * 255 = 2147450625.
    __m256i acc[kLanes];
    for (int l = 0; l < kLanes; ++l) acc[l] = _mm256_setzero_si256();
    int32_t t = 0;
    for (; t + 16 <= width; t += 16) {
        __m256i w = _mm256_setzero_si256();
        // With Squares the weights are never read, which is what lets row_sq_norms pass a null
        // pointer.
        if constexpr (!Squares)
            w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + t));
        for (int l = 0; l < kLanes; ++l) {
            const __m256i x = load_widened16(rows[l] + t);
            // Two neighbouring products are added into one int32 lane. As one factor is a widened
            // byte, a pair stays within 2 * 255 * 32768 = 16711680 and cannot overflow here.
            acc[l] = _mm256_add_epi32(acc[l], _mm256_madd_epi16(x, Squares ? x : w));
        }
    }
    __m256i sums = horizontal_sums(acc);
    // Columns after the last whole block go one at a time, since a sixteen-byte load would run
    // past the row. Width 100 stops the vector loop at t = 96 and leaves columns 96 to 99; widths
    // 32, 64 and 128 leave none.
    if (t < width) {
        alignas(32) int32_t tails[kLanes];
        for (int l = 0; l < kLanes; ++l) {
            int32_t s = 0;
            for (int32_t u = t; u < width; ++u)
                s += int32_t(rows[l][u]) * (Squares ? int32_t(rows[l][u]) : int32_t(weights[u]));
            tails[l] = s;
        }
        sums = _mm256_add_epi32(sums, _mm256_load_si256(reinterpret_cast<const __m256i*>(tails)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), sums);
}

// One vector of partial sums per row already keeps the adders busy: single groups.
template <bool Squares = false, typename T>
inline int64_t dots_rows(const T* rows, int64_t count, int32_t width, const int16_t* weights,
                         int32_t* out) {
    // Returns the rows finished, a multiple of eight, and the caller must complete the rest: a
    // count of 21 runs groups at rows 0 and 8, returns 16 and leaves rows 16 to 20.
    int64_t done = 0;
    with_width(width, [&](auto w) {
        // w is a compile-time constant or a plain int32, but r is int64, so the row offset r * w
        // is formed in 64 bits either way.
        done = in_row_groups<1>(
            count, [&](int64_t r) { return rows + r * w; },
            [&](auto, const T* const* p, int64_t r) {
                dots_8rows<Squares>(p, w, weights, out + r);
            });
    });
    return done;
}

}  // namespace

void row_dots(const uint8_t* rows, int64_t count, int32_t dim, const int16_t* weights,
              int32_t* out) {
    // At most seven rows remain for the scalar table. Integer sums are exact, so a row's result
    // does not depend on which side of the split it falls.
    const int64_t done = dots_rows(rows, count, dim, weights, out);
    if (done < count)
        scalar_table().row_dots(rows + done * dim, count - done, dim, weights, out + done);
}

void row_sq_norms(const uint8_t* rows, int64_t count, int32_t dim, int32_t* out) {
    const int64_t done = dots_rows<true>(rows, count, dim, nullptr, out);
    if (done < count) scalar_table().row_sq_norms(rows + done * dim, count - done, dim, out + done);
}

void code_dots(const int8_t* codes, int64_t count, int32_t stage1_dim, const int16_t* weights,
               int32_t* out) {
    // The int8_t pointer selects the sign-extending load, so negative codes keep their sign in the
    // products.
    const int64_t done = dots_rows(codes, count, stage1_dim, weights, out);
    if (done < count)
        scalar_table().code_dots(codes + done * stage1_dim, count - done, stage1_dim, weights,
                                 out + done);
}

// ---- one query's filter values: the dots of eight rows, then their tails in lanes -------

// The filter's float tail of eight rows from their integer dots, lane by lane as the
// scalar formula computes it.
inline __m256 approx_bound_tail(__m256i dots, __m256 norms, __m256 resid_norms,
                                const ApproxBoundQuery& q) {
    // Computes norms^2 + q_norm_sq - 2 * (q_quant_err + (q_resid_norm * resid_norms + dots * step)
    // + 1e-5). The order of the additions matters because float rounding depends on it;
    // bound_tails uses the same order, so change both together.
    const __m256 d = _mm256_cvtepi32_ps(dots);
    __m256 e = _mm256_mul_ps(_mm256_set1_ps(q.q_resid_norm), resid_norms);
    e = _mm256_add_ps(e, _mm256_mul_ps(d, _mm256_set1_ps(q.step)));
    e = _mm256_add_ps(_mm256_set1_ps(q.q_quant_err), e);
    e = _mm256_add_ps(e, _mm256_set1_ps(1e-5f));
    // Doubling e by adding it to itself is exact barring overflow, and the 1e-5 term lowers the
    // result by about 2e-5. With norms 1, q_norm_sq 1 and e = 0.53001, the value is 2 - 1.06002 =
    // 0.93998.
    return _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(norms, norms), _mm256_set1_ps(q.q_norm_sq)),
                         _mm256_add_ps(e, e));
}

void approx_bounds(const int8_t* codes, const float* norms, const float* resid_norms, int64_t count,
                   const ApproxBoundQuery& q, float* out) {
    int64_t done = 0;
    with_width(q.stage1_dim, [&](auto R) {
        done = in_row_groups<1>(
            count, [&](int64_t r) { return codes + r * R; },
            [&](auto, const int8_t* const* p, int64_t r) {
                // All three streams are requested kStreamAhead rows ahead, eight rows' worth per
                // group. At 64 bytes a row that is 512 bytes of codes, starting 8192 bytes past
                // the current group.
                prefetch_stream(codes + (r + kStreamAhead) * R, kLanes * R);
                prefetch_stream(norms + r + kStreamAhead, kLanes * sizeof(float));
                prefetch_stream(resid_norms + r + kStreamAhead, kLanes * sizeof(float));
                alignas(32) int32_t dots[kLanes];
                dots_8rows<false>(p, R, q.weights, dots);
                _mm256_storeu_ps(
                    out + r,
                    approx_bound_tail(_mm256_load_si256(reinterpret_cast<const __m256i*>(dots)),
                                      _mm256_loadu_ps(norms + r), _mm256_loadu_ps(resid_norms + r),
                                      q));
            });
    });
    // This return also covers a count of zero, where clamping to count - 1 below would index row
    // -1.
    if (done >= count) return;
    // The last rows as one group, its missing lanes repeating the last row.
    const int8_t* p[kLanes];
    alignas(32) float n[kLanes], rn[kLanes], values[kLanes];
    alignas(32) int32_t dots[kLanes];
    for (int l = 0; l < kLanes; ++l) {
        // With count 21 and done 16, lanes 0 to 4 take rows 16 to 20 and lanes 5 to 7 take row 20
        // again. Norms are copied lane by lane because an eight-float load at done would read past
        // the arrays.
        const int64_t r = std::min<int64_t>(done + l, count - 1);
        p[l] = codes + r * q.stage1_dim;
        n[l] = norms[r];
        rn[l] = resid_norms[r];
    }
    dots_8rows<false>(p, q.stage1_dim, q.weights, dots);
    _mm256_store_ps(values,
                    approx_bound_tail(_mm256_load_si256(reinterpret_cast<const __m256i*>(dots)),
                                      _mm256_load_ps(n), _mm256_load_ps(rn), q));
    // The eight values go through a local buffer so that only the real rows reach out; a direct
    // vector store would write beyond its end.
    std::copy_n(values, count - done, out + done);
}

void approx_distances(const uint8_t* rows, const float* norms, int64_t count,
                      const ApproxDistanceQuery& q, float* out) {
    // Each value is (n^2 - dot * twice_step) + q_norm_sq, in that order. For n = 3, a dot of 10,
    // twice_step 0.5 and q_norm_sq 4 it is 9 - 5 + 4 = 8.
    const __m256 tw = _mm256_set1_ps(q.twice_step), qq = _mm256_set1_ps(q.q_norm_sq);
    int64_t done = 0;
    with_width(q.dim, [&](auto dim) {
        done = in_row_groups<1>(
            count, [&](int64_t r) { return rows + r * dim; },
            [&](auto, const uint8_t* const* p, int64_t r) {
                prefetch_stream(rows + (r + kStreamAhead) * dim, kLanes * dim);
                prefetch_stream(norms + r + kStreamAhead, kLanes * sizeof(float));
                alignas(32) int32_t dots[kLanes];
                dots_8rows<false>(p, dim, q.weights, dots);
                const __m256 d =
                    _mm256_cvtepi32_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(dots)));
                const __m256 n = _mm256_loadu_ps(norms + r);
                _mm256_storeu_ps(
                    out + r,
                    _mm256_add_ps(_mm256_sub_ps(_mm256_mul_ps(n, n), _mm256_mul_ps(d, tw)), qq));
            });
    });
    // Unlike approx_bounds, the last one to seven rows go to the scalar table, so its formula must
    // round the same way for a row's value not to depend on its position.
    if (done < count)
        scalar_table().approx_distances(rows + done * q.dim, norms + done, count - done, q,
                                        out + done);
}

// Queries in lanes, sixteen to two registers; each row's pair is broadcast to every
// lane. Four rows at once reuse each load of the weights: eight independent sums.
template <int Rows>
inline void pair_dots_rows(const int32_t* rows, int32_t pairs, const int32_t* weights,
                           int32_t* out) {
    // With four rows, the eight sums, two weight vectors and one broadcast fit in the sixteen ymm
    // registers.
    __m256i lo[Rows], hi[Rows];
    for (int i = 0; i < Rows; ++i) lo[i] = hi[i] = _mm256_setzero_si256();
    for (int32_t p = 0; p < pairs; ++p) {
        const __m256i w0 =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + p * kQueryLanes));
        const __m256i w1 =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + p * kQueryLanes + 8));
        for (int i = 0; i < Rows; ++i) {
            // One int32 carries two int16 values of the row, and each weight int32 carries the
            // matching two of one query. A row pair (3, -2) against weights (10, 4) adds 30 - 8 =
            // 22 to that query's lane.
            const __m256i x = _mm256_set1_epi32(rows[int64_t(i) * pairs + p]);
            lo[i] = _mm256_add_epi32(lo[i], _mm256_madd_epi16(x, w0));
            hi[i] = _mm256_add_epi32(hi[i], _mm256_madd_epi16(x, w1));
        }
    }
    for (int i = 0; i < Rows; ++i) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * kQueryLanes), lo[i]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * kQueryLanes + 8), hi[i]);
    }
}

void pair_dots(const int32_t* rows, int64_t count, int32_t pairs, const int32_t* weights,
               int32_t* out) {
    static_assert(kQueryLanes == 16, "two registers of eight queries");
    int64_t r = 0;
    // Lanes are queries here, so any row count fills them and no scalar remainder is needed.
    // Eleven rows run as two blocks of four and three single rows.
    for (; r + 4 <= count; r += 4)
        pair_dots_rows<4>(rows + r * pairs, pairs, weights, out + r * kQueryLanes);
    for (; r < count; ++r)
        pair_dots_rows<1>(rows + r * pairs, pairs, weights, out + r * kQueryLanes);
}

// ---- batch tails: sixteen queries in two registers, one row at a time --------------
// Each lane repeats the scalar formula of its query, operation for operation.

namespace {

inline __m256 lanes8(const float* v) { return _mm256_loadu_ps(v); }

// Stores the two halves of a row's values and returns the mask of those <= the cuts
// (ordered compare: NaN never passes).
inline uint16_t store_and_compare(__m256 v0, __m256 v1, const float* cuts, float* out) {
    _mm256_storeu_ps(out, v0);
    _mm256_storeu_ps(out + 8, v1);
    // Bit l of the result belongs to query lane l: halves 0x05 and 0x02 combine to 0x0205, lanes
    // 0, 2 and 9. All sixteen values are stored whether or not they pass.
    const int m0 = _mm256_movemask_ps(_mm256_cmp_ps(v0, _mm256_loadu_ps(cuts), _CMP_LE_OQ));
    const int m1 = _mm256_movemask_ps(_mm256_cmp_ps(v1, _mm256_loadu_ps(cuts + 8), _CMP_LE_OQ));
    return uint16_t(m0 | (m1 << 8));
}

}  // namespace

void bound_tails(const int32_t* dots, const float* norms, const float* resid_norms, int64_t count,
                 const BoundLanes& l, const float* cuts, float* out, uint16_t* masks) {
    // The query terms are loaded once, since they stay the same for every row; the row's norms are
    // broadcast instead. All sixteen entries of each array are read, so unused lanes must still be
    // readable.
    const __m256 step[2] = {lanes8(l.step), lanes8(l.step + 8)};
    const __m256 qns[2] = {lanes8(l.q_norm_sq), lanes8(l.q_norm_sq + 8)};
    const __m256 qr[2] = {lanes8(l.q_resid_norm), lanes8(l.q_resid_norm + 8)};
    const __m256 qqe[2] = {lanes8(l.q_quant_err), lanes8(l.q_quant_err + 8)};
    const __m256 slack = _mm256_set1_ps(1e-5f);
    for (int64_t r = 0; r < count; ++r) {
        const __m256 n = _mm256_set1_ps(norms[r]);
        const __m256 rn = _mm256_set1_ps(resid_norms[r]);
        __m256 v[2];
        for (int h = 0; h < 2; ++h) {
            const __m256 d = _mm256_cvtepi32_ps(_mm256_loadu_si256(
                reinterpret_cast<const __m256i*>(dots + r * kQueryLanes + 8 * h)));
            // Same sequence of operations as approx_bound_tail, with the roles of row and query
            // swapped between broadcast and lanes.
            __m256 e = _mm256_mul_ps(qr[h], rn);
            e = _mm256_add_ps(e, _mm256_mul_ps(d, step[h]));
            e = _mm256_add_ps(qqe[h], e);
            e = _mm256_add_ps(e, slack);
            v[h] = _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(n, n), qns[h]), _mm256_add_ps(e, e));
        }
        masks[r] = store_and_compare(v[0], v[1], cuts, out + r * kQueryLanes);
    }
}

void distance_tails(const int32_t* dots, const float* norms, int64_t count, const DistanceLanes& l,
                    const float* cuts, float* out, uint16_t* masks) {
    const __m256 tw[2] = {lanes8(l.twice_step), lanes8(l.twice_step + 8)};
    const __m256 qq[2] = {lanes8(l.q_norm_sq), lanes8(l.q_norm_sq + 8)};
    for (int64_t r = 0; r < count; ++r) {
        const __m256 n = _mm256_set1_ps(norms[r]);
        // The squared norm depends only on the row, so both halves share it.
        const __m256 n2 = _mm256_mul_ps(n, n);
        __m256 v[2];
        for (int h = 0; h < 2; ++h) {
            const __m256 d = _mm256_cvtepi32_ps(_mm256_loadu_si256(
                reinterpret_cast<const __m256i*>(dots + r * kQueryLanes + 8 * h)));
            v[h] = _mm256_add_ps(_mm256_sub_ps(n2, _mm256_mul_ps(d, tw[h])), qq[h]);
        }
        masks[r] = store_and_compare(v[0], v[1], cuts, out + r * kQueryLanes);
    }
}

void byte_distance_tails(const int32_t* dots, const int32_t* row_sq, int64_t count,
                         const int32_t* q_sq, const float* cuts, float* out, uint16_t* masks) {
    const __m256i qs[2] = {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q_sq)),
                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q_sq + 8))};
    for (int64_t r = 0; r < count; ++r) {
        // The distance is row_sq - 2 * dot + q_sq, kept in int32 until the single conversion, so
        // only that step can round, for values above 2^24. Row (3, 4) against query (1, 2) gives
        // 25 - 22 + 5 = 8.
        const __m256i x = _mm256_set1_epi32(row_sq[r]);
        __m256 v[2];
        for (int h = 0; h < 2; ++h) {
            const __m256i d = _mm256_loadu_si256(
                reinterpret_cast<const __m256i*>(dots + r * kQueryLanes + 8 * h));
            // Exact integers: the grouping cannot change the value.
            v[h] = _mm256_cvtepi32_ps(
                _mm256_add_epi32(_mm256_sub_epi32(x, _mm256_add_epi32(d, d)), qs[h]));
        }
        masks[r] = store_and_compare(v[0], v[1], cuts, out + r * kQueryLanes);
    }
}

}  // namespace tavrin_l2::kernels::avx2
