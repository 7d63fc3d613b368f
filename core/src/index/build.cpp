#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <stdexcept>

#include <tavrin_l2/tavrin_l2.hpp>

#include "index/basis.hpp"
#include "index/encode.hpp"
#include "index/owned_array.hpp"
#include "kernels/kernels.hpp"

namespace tavrin_l2 {

float l2_sq(const uint8_t* v_raw, const float* q, int32_t dim) {
    float acc = 0.0f;
    for (int32_t j = 0; j < dim; ++j) {
        const float d = float(v_raw[j]) - q[j];
        acc += d * d;
    }
    return acc;
}

TavrinL2::TavrinL2(const Config& config) : config_(config) {}

TavrinL2::~TavrinL2() {
    proj_.reset();
    codes_.reset();
    scales_.reset();
    resid_norms_.reset();
    norms_.reset();
}

float TavrinL2::l2_sq(int32_t i, const float* q) const {
    return tavrin_l2::l2_sq(data_ + int64_t(i) * config_.dim, q, config_.dim);
}

float TavrinL2::lb_l2(int32_t i, const float* qproj, float q_resid_norm, float q_quant_err,
                      float q_norm_sq) const {
    const int32_t s = config_.stage1_dim;
    const kernels::BoundQuery bq{s, scales_.get(), qproj, q_resid_norm, q_quant_err, q_norm_sq};
    float out;
    kernels::scalar_table().lower_bounds(codes_.get() + int64_t(i) * std::max(s, 0),
                                         norms_.get() + i, resid_norms_.get() + i, 1, bq, &out);
    return out;
}

void TavrinL2::build(const uint8_t* data, int32_t n) { build_impl(data, n, nullptr); }

void TavrinL2::build_with_steps(const uint8_t* data, int32_t n, const float* steps) {
    build_impl(data, n, steps);
}

void TavrinL2::build_impl(const uint8_t* data, int32_t n, const float* steps) {
    // Recorded before anything can fail, so the caller can tell what the last
    // attempt was given.
    n_ = n;
    data_ = data;
    const auto t0 = std::chrono::system_clock::now();

    built_ = false;
    proj_.reset();
    codes_.reset();
    scales_.reset();
    resid_norms_.reset();
    norms_.reset();
    loose_rows_.clear();

    const int32_t dim = config_.dim;
    const int32_t stage1_dim = config_.stage1_dim;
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

    proj_ = detail::new_array<float>(int64_t(stage1_dim) * dim);
    detail::draw_basis(dim, stage1_dim, config_.seed, proj_.get());

    if (n < 0) throw std::bad_array_new_length();
    codes_ = detail::new_array<int8_t>(int64_t(n) * stage1_dim);
    scales_ = detail::new_array<float>(stage1_dim);
    resid_norms_ = detail::new_array<float>(n);
    norms_ = detail::new_array<float>(n);

    loose_rows_.assign(size_t((int64_t(n) + 63) / 64), 0);

    std::vector<float> scratch;
    detail::encode_database(
        kernels::active_table(), data, n, dim, stage1_dim, proj_.get(),
        {codes_.get(), scales_.get(), resid_norms_.get(), norms_.get(), loose_rows_.data()},
        scratch, steps);

    max_norm_ = 0.0f;
    max_resid_norm_ = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
        max_norm_ = std::max(max_norm_, norms_[size_t(i)]);
        max_resid_norm_ = std::max(max_resid_norm_, resid_norms_[size_t(i)]);
    }
    // A residual norm divides the early stop's margin (docs/exactness.md §8.2); rows
    // with a small one are always re-ranked instead of widening every query's margin.
    loose_resid_floor_ = max_resid_norm_ / 16.0f;
    for (int32_t i = 0; i < n; ++i) {
        if (!(resid_norms_[size_t(i)] >= loose_resid_floor_))
            loose_rows_[size_t(i / 64)] |= uint64_t(1) << (i % 64);
    }
    basis_defect_ = detail::basis_defect(proj_.get(), dim, stage1_dim);

    const auto t1 = std::chrono::system_clock::now();
    build_seconds_ =
        double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1e9;
    built_ = true;
}

}  // namespace tavrin_l2
