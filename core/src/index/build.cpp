#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <stdexcept>

#include <tavrin_l2/tavrin_l2.hpp>

#include "index/encoding.hpp"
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

    detail::Encoding e = detail::encode_rows_of(kernels::active_table(), config_, data, n, steps);
    proj_ = std::move(e.proj);
    codes_ = std::move(e.codes);
    scales_ = std::move(e.scales);
    resid_norms_ = std::move(e.resid_norms);
    norms_ = std::move(e.norms);
    loose_rows_ = std::move(e.loose_rows);
    max_norm_ = e.max_norm;
    max_resid_norm_ = e.max_resid_norm;
    loose_resid_floor_ = e.loose_resid_floor;
    basis_defect_ = e.basis_defect;

    const auto t1 = std::chrono::system_clock::now();
    build_seconds_ =
        double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1e9;
    built_ = true;
}

}  // namespace tavrin_l2
