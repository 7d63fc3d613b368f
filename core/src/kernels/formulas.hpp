// The per-row formulas that define the bits of the encoding and of the filters'
// values. Every kernel level computes exactly these, operation for operation; the
// build and the searches use them for single rows.
#pragma once

#include <cmath>
#include <cstdint>

namespace tavrin_l2::kernels {

// y / scale rounded by adding +-0.5 (by the sign of y) and truncating, then
// saturated to the int8 range. Not the library's round-half-away: 0.49999997 gives 1.
inline int8_t quantise(float y, float scale) {
    const float q = y / scale;
    const float h = (y >= 0.0f) ? 0.5f : -0.5f;  // -0.0 counts as non-negative
    const float z = q + h;
    if (z >= 127.0f) return 127;
    if (z <= -128.0f) return -128;
    if (z != z) return 0;  // unreachable for finite rows; keeps the cast defined
    return static_cast<int8_t>(static_cast<int32_t>(z));
}

// Encodes one row from its projections y[0, stage1_dim) and its norm: codes, and the
// norm of what the projections leave out (0, never NaN, when rounding makes the
// projections outweigh the norm).
inline void encode_projected_row(const float* y, float norm, int32_t stage1_dim,
                                 const float* scales, int8_t* codes, float* resid_norm) {
    float total = 0.0f;
    for (int32_t j = 0; j < stage1_dim; ++j) total += y[j] * y[j];
    for (int32_t j = 0; j < stage1_dim; ++j) codes[j] = quantise(y[j], scales[j]);
    float m = norm * norm - total;
    if (!(m > 0.0f)) m = 0.0f;
    *resid_norm = std::sqrt(m);
}

inline float row_norm(const uint8_t* x, int32_t dim) {
    float s = 0.0f;
    for (int32_t t = 0; t < dim; ++t) {
        const float v = float(x[t]);
        s += v * v;
    }
    return std::sqrt(s);
}

// The lower bound's formula with its dot term replaced by the integer dot: the same
// operations in the same grouping, so everything but the dot term rounds alike.
inline float approximate_bound(int32_t code_dot, float step, float norm, float resid_norm,
                               float q_norm_sq, float q_resid_norm, float q_quant_err) {
    float e = q_resid_norm * resid_norm;
    e = e + float(code_dot) * step;
    e = q_quant_err + e;
    e = e + 1e-5f;
    return (norm * norm + q_norm_sq) - (e + e);
}

// The exact distance's formula with the query's components replaced by integer
// weights (filters.hpp, docs/exactness.md §3).
inline float approximate_distance(int32_t row_dot, float norm, float twice_step, float q_norm_sq) {
    return (norm * norm - float(row_dot) * twice_step) + q_norm_sq;
}

}  // namespace tavrin_l2::kernels
