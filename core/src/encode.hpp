// Encoding of the database: norms, quantisation steps, int8 codes, residual norms.
#pragma once

#include <cstdint>
#include <vector>

namespace tavrin_l2::detail {

// Rows of the database that fix the quantisation steps.
constexpr int64_t kSampleRows = 100000;

// y / scale rounded by adding +-0.5 (by the sign of y) and truncating, then
// saturated to the int8 range.
int8_t quantise(float y, float scale);

struct EncodeOutput {
    int8_t* codes;        // n * stage1_dim
    float* scales;        // stage1_dim
    float* resid_norms;   // n
    float* norms;         // n
};

// Encodes n rows of dim bytes against proj (stage1_dim rows of dim floats).
// `scratch` receives the working memory so that the caller decides when it is
// released (after the build's clock is read).
void encode_database(const uint8_t* data, int32_t n, int32_t dim, int32_t stage1_dim,
                     const float* proj, const EncodeOutput& out, std::vector<float>& scratch);

}  // namespace tavrin_l2::detail
