// Packing for the batch kernels: rows and query weights as int16 pairs in int32
// words (column 2p in the low half, 2p + 1 in the high half; an odd width ends with
// a zero high half), the layout vpmaddwd multiplies and adds in one step.
#pragma once

#include <emmintrin.h>

#include <cstdint>

#include "kernels/kernels.hpp"

namespace tavrin_l2::detail {

inline int32_t pair_count(int32_t width) { return (width + 1) / 2; }

inline int32_t pack_pair(int32_t low, int32_t high) {
    return int32_t((uint32_t(uint16_t(int16_t(low)))) | (uint32_t(uint16_t(int16_t(high))) << 16));
}

// Sixteen bytes widened to int16, little-endian, which is eight packed pairs: zero-
// extended for database rows, sign-extended for codes (SSE2, part of every x86-64 CPU).
inline void widen16_to_pairs(const uint8_t* x, int32_t* out) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x));
    const __m128i zero = _mm_setzero_si128();
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(v, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi8(v, zero));
}
inline void widen16_to_pairs(const int8_t* x, int32_t* out) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x));
    const __m128i sign = _mm_cmpgt_epi8(_mm_setzero_si128(), v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(v, sign));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm_unpackhi_epi8(v, sign));
}

// rows[r][0 .. width) widened to pairs: out[r * pair_count(width) + p].
template <typename T>
void widen_to_pairs(const T* rows, int64_t count, int32_t width, int32_t* out) {
    const int32_t pairs = pair_count(width);
    for (int64_t r = 0; r < count; ++r) {
        const T* x = rows + r * width;
        int32_t* o = out + r * pairs;
        int32_t t = 0;
        for (; t + 16 <= width; t += 16) widen16_to_pairs(x + t, o + t / 2);
        for (; t + 1 < width; t += 2) o[t / 2] = pack_pair(x[t], x[t + 1]);
        if (t < width) o[t / 2] = pack_pair(x[t], 0);
    }
}

// The weights of query `lane` (width int16 values) into a block of kQueryLanes
// queries: block[p * kQueryLanes + lane].
inline void place_weights(const int16_t* weights, int32_t width, int lane, int32_t* block) {
    for (int32_t p = 0; p < pair_count(width); ++p) {
        const int32_t high = 2 * p + 1 < width ? weights[2 * p + 1] : 0;
        block[p * kernels::kQueryLanes + lane] = pack_pair(weights[2 * p], high);
    }
}

}  // namespace tavrin_l2::detail
