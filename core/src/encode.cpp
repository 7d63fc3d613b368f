#include "encode.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "kernels/kernels.hpp"

namespace tavrin_l2::detail {
namespace {

// Rows handed to one kernel call: small enough for the per-thread projection block
// to stay on the stack, large enough to amortise the call.
constexpr int64_t kRowBlock = 64;
constexpr int kMaxStage1 = 64;

float step_from_max(float max_abs) {
    // The largest sample projection maps to about +-121 (127 / 1.05), leaving room
    // for rows outside the sample before their codes clamp.
    const float v = (max_abs / 127.0f) * 1.05f;
    return v < 1e-10f ? 1e-10f : v;
}

void encode_row(const float* y, float norm, int32_t stage1_dim, const float* scales,
                int8_t* codes, float* resid_norm) {
    float total = 0.0f;
    for (int32_t j = 0; j < stage1_dim; ++j) total += y[j] * y[j];
    for (int32_t j = 0; j < stage1_dim; ++j) codes[j] = quantise(y[j], scales[j]);
    float m = norm * norm - total;
    // Rounding can make the projections outweigh the norm; the residual is then 0,
    // never NaN.
    if (!(m > 0.0f)) m = 0.0f;
    *resid_norm = std::sqrt(m);
}

float row_norm(const uint8_t* x, int32_t dim) {
    float s = 0.0f;
    for (int32_t t = 0; t < dim; ++t) {
        const float v = float(x[t]);
        s += v * v;
    }
    return std::sqrt(s);
}

}  // namespace

int8_t quantise(float y, float scale) {
    const float q = y / scale;
    const float h = (y >= 0.0f) ? 0.5f : -0.5f;  // -0.0 counts as non-negative
    const float z = q + h;
    if (z >= 127.0f) return 127;
    if (z <= -128.0f) return -128;
    if (z != z) return 0;  // unreachable for finite rows; keeps the cast defined
    return static_cast<int8_t>(static_cast<int32_t>(z));
}

void encode_database(const uint8_t* data, int32_t n, int32_t dim, int32_t stage1_dim,
                     const float* proj, const EncodeOutput& out, std::vector<float>& scratch) {
    const kernels::KernelTable& k = kernels::active_table();
    const int64_t R = std::max<int32_t>(stage1_dim, 0);
    const int64_t sample = std::min<int64_t>(std::max<int32_t>(n, 0), kSampleRows);
    if (dim < 0 && sample > 0) {
        // A negative row width cannot size the float rows of the sample.
        throw std::length_error("cannot create std::vector larger than max_size()");
    }
    const int64_t D = std::max<int32_t>(dim, 0);

    // Sample pass: the projections of the first rows fix the steps. They are kept,
    // since the encoding pass would compute exactly the same values again.
    scratch.assign(static_cast<size_t>(sample * R), 0.0f);
    const int64_t sample_blocks = (sample + kRowBlock - 1) / kRowBlock;
#pragma omp parallel for schedule(static)
    for (int64_t b = 0; b < sample_blocks; ++b) {
        const int64_t first = b * kRowBlock;
        const int64_t count = std::min(kRowBlock, sample - first);
        k.project_rows(data + first * D, count, int32_t(D), proj, int32_t(R),
                       scratch.data() + first * R);
    }
    std::vector<float> max_abs(static_cast<size_t>(R), 0.0f);
    for (int64_t i = 0; i < sample; ++i) {
        for (int64_t j = 0; j < R; ++j) {
            const float a = std::fabs(scratch[i * R + j]);
            if (a > max_abs[j]) max_abs[j] = a;
        }
    }
    for (int64_t j = 0; j < R; ++j) out.scales[j] = step_from_max(max_abs[j]);

    // Encoding pass: every row is encoded independently, so the split across threads
    // cannot change a bit.
    const int64_t blocks = (int64_t(std::max<int32_t>(n, 0)) + kRowBlock - 1) / kRowBlock;
#pragma omp parallel for schedule(static)
    for (int64_t b = 0; b < blocks; ++b) {
        const int64_t first = b * kRowBlock;
        const int64_t count = std::min<int64_t>(kRowBlock, n - first);
        float block[kRowBlock * kMaxStage1];
        const float* y = block;
        if (first + count <= sample) {
            y = scratch.data() + first * R;
        } else {
            k.project_rows(data + first * D, count, int32_t(D), proj, int32_t(R), block);
        }
        for (int64_t r = 0; r < count; ++r) {
            const int64_t i = first + r;
            const float norm = row_norm(data + i * D, int32_t(D));
            out.norms[i] = norm;
            encode_row(y + r * R, norm, int32_t(R), out.scales, out.codes + i * R,
                       out.resid_norms + i);
        }
    }
}

}  // namespace tavrin_l2::detail
