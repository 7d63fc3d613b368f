// Encoding of the database: norms, quantisation steps, int8 codes, residual norms.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "kernels/formulas.hpp"
#include "kernels/kernels.hpp"

namespace tavrin_l2::detail {

// Rows of the database that fix the quantisation steps.
constexpr int64_t kSampleRows = 100000;

// The per-row formulas of the encoding live with the kernels that compute them.
using kernels::encode_projected_row;
using kernels::quantise;
using kernels::row_norm;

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

// The clamped-row bits of `count` rows of R codes (at most 64): bit r is set when a code
// of row r sits at -128 or 127, where the quantiser clamps.
uint64_t clamped_bits(const int8_t* codes, int64_t count, int64_t R);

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
