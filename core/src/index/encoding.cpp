#include "index/encoding.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "index/basis.hpp"
#include "index/encode.hpp"
#include "index/owned_array.hpp"

namespace tavrin_l2::detail {

Encoding encode_rows_of(const kernels::KernelTable& kt, const Config& config, const uint8_t* data,
                        int32_t n, const float* steps, const float* basis) {
    const int32_t dim = config.dim;
    const int32_t stage1_dim = config.stage1_dim;
    if (stage1_dim > kMaxStage1Dim) throw std::invalid_argument("stage1_dim must be at most 64");
    // A setting out of range, not an allocation that failed: said as plainly as the limit.
    if (stage1_dim < 0) throw std::invalid_argument("stage1_dim must not be negative");
    if (steps) {
        // Steps a build cannot produce would reach the quantiser's division.
        if (dim < 0) throw std::invalid_argument("dim must not be negative");
        for (int32_t j = 0; j < stage1_dim; ++j) {
            if (!(steps[j] >= 1e-10f) || !std::isfinite(steps[j]))
                throw std::invalid_argument("quantisation steps must be finite and at least 1e-10");
        }
    }

    Encoding e;
    e.proj = new_array<float>(int64_t(stage1_dim) * dim);
    if (basis)
        std::copy_n(basis, int64_t(stage1_dim) * dim, e.proj.get());
    else
        draw_basis(dim, stage1_dim, config.seed, e.proj.get());

    if (n < 0) throw std::bad_array_new_length();
    e.codes = new_array<int8_t>(int64_t(n) * stage1_dim);
    e.scales = new_array<float>(stage1_dim);
    e.resid_norms = new_array<float>(n);
    e.norms = new_array<float>(n);
    e.loose_rows.assign(size_t((int64_t(n) + 63) / 64), 0);

    std::vector<float> scratch;
    encode_database(
        kt, data, n, dim, stage1_dim, e.proj.get(),
        {e.codes.get(), e.scales.get(), e.resid_norms.get(), e.norms.get(), e.loose_rows.data()},
        scratch, steps);

    for (int32_t i = 0; i < n; ++i) {
        e.max_norm = std::max(e.max_norm, e.norms[size_t(i)]);
        e.max_resid_norm = std::max(e.max_resid_norm, e.resid_norms[size_t(i)]);
    }
    // A residual norm divides the early stop's margin (docs/exactness.md §8.2); rows
    // with a small one are always re-ranked instead of widening every query's margin.
    e.loose_resid_floor = e.max_resid_norm / 16.0f;
    for (int32_t i = 0; i < n; ++i) {
        if (!(e.resid_norms[size_t(i)] >= e.loose_resid_floor))
            e.loose_rows[size_t(i / 64)] |= uint64_t(1) << (i % 64);
    }
    e.basis_defect = basis_defect(e.proj.get(), dim, stage1_dim);
    return e;
}

}  // namespace tavrin_l2::detail
