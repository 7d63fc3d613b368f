// Encoding of the database: norms, quantisation steps, int8 codes, residual norms.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "kernels/kernels.hpp"

namespace tavrin_l2::detail {

// Rows of the database that fix the quantisation steps.
constexpr int64_t kSampleRows = 100000;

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

struct EncodeOutput {
    int8_t* codes;       // n * stage1_dim
    float* scales;       // stage1_dim
    float* resid_norms;  // n
    float* norms;        // n
    // One bit a row (bit i % 64 of word i / 64), set when a code of the row was
    // clamped to -128 or 127: its code is then no longer within half a step of its
    // projection. (n + 63) / 64 words, written whole.
    uint64_t* clamped;
};

// Encodes n rows of dim bytes against proj (stage1_dim rows of dim floats).
// `scratch` receives the working memory so that the caller decides when it is
// released (after the build's clock is read). With `given_steps` (stage1_dim floats)
// the steps are copied instead of being fixed from the first rows: every row is then
// encoded exactly as a build over a larger database with those steps encodes it.
// The kernels run at the level `k`, fetched once for the whole build.
void encode_database(const kernels::KernelTable& k, const uint8_t* data, int32_t n, int32_t dim,
                     int32_t stage1_dim, const float* proj, const EncodeOutput& out,
                     std::vector<float>& scratch, const float* given_steps = nullptr);

}  // namespace tavrin_l2::detail
