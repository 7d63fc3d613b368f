// AVX2 integer kernels of the filters. Integer sums are exact in any grouping, so a
// row's products are added sixteen at a time (vpmaddwd) and its eight partial sums
// folded at the end; eight rows at once share the folding.
#include "kernels/avx2_filters.hpp"

#include <immintrin.h>

#include "kernels/avx2_tiles-inl.hpp"
#include "kernels/kernels.hpp"

namespace tavrin_l2::kernels::avx2 {
namespace {

// Sixteen bytes of a row widened to int16: zero-extended for database rows,
// sign-extended for codes.
inline __m256i widen16(const uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
inline __m256i widen16(const int8_t* p) {
    return _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// out[l] = sum over t < width of rows[l][t] * weights[t] (or rows[l][t]^2 with
// Squares), for eight rows.
template <bool Squares, typename T>
inline void dots_8rows(const T* const rows[kLanes], int32_t width, const int16_t* weights,
                       int32_t* out) {
    __m256i acc[kLanes];
    for (int l = 0; l < kLanes; ++l) acc[l] = _mm256_setzero_si256();
    int32_t t = 0;
    for (; t + 16 <= width; t += 16) {
        __m256i w = _mm256_setzero_si256();
        if constexpr (!Squares) w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + t));
        for (int l = 0; l < kLanes; ++l) {
            const __m256i x = widen16(rows[l] + t);
            acc[l] = _mm256_add_epi32(acc[l], _mm256_madd_epi16(x, Squares ? x : w));
        }
    }
    __m256i sums = horizontal_sums(acc);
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
    return in_row_groups<1>(
        count, [&](int64_t r) { return rows + r * width; },
        [&](auto, const T* const* p, int64_t r) { dots_8rows<Squares>(p, width, weights, out + r); });
}

}  // namespace

void row_dots(const uint8_t* rows, int64_t count, int32_t dim, const int16_t* weights,
              int32_t* out) {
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
    const int64_t done = dots_rows(codes, count, stage1_dim, weights, out);
    if (done < count)
        scalar_table().code_dots(codes + done * stage1_dim, count - done, stage1_dim, weights,
                                 out + done);
}

}  // namespace tavrin_l2::kernels::avx2
