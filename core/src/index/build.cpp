/*
 * Builds the flat index over the given rows and exposes the resulting arrays. Both public builds
 * meet in build_impl, which has encode_rows_of fill a fresh State, while adopt installs a State
 * made elsewhere. The accessors point into that State, so replacing it invalidates pointers taken
 * earlier. The exact distance reads the rows through data_, so they must stay in memory as long as
 * it is called.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <stdexcept>

#include <tavrin_l2/tavrin_l2.hpp>

#include "index/encoding.hpp"
#include "index/flat_state.hpp"
#include "kernels/kernels.hpp"

namespace tavrin_l2 {

// Sums in float from component 0 up, and a different order could round differently. Row {3, 0}
// against query {1, 2} gives 4 + 4 = 8.
float l2_sq(const uint8_t* v_raw, const float* q, int32_t dim) {
    float acc = 0.0f;
    for (int32_t j = 0; j < dim; ++j) {
        const float d = float(v_raw[j]) - q[j];
        acc += d * d;
    }
    return acc;
}

TavrinL2::TavrinL2(const Config& config) : config_(config), state_(std::make_unique<State>()) {}

TavrinL2::~TavrinL2() = default;

const float* TavrinL2::proj() const { return state_->enc.proj.data(); }
const int8_t* TavrinL2::codes() const { return state_->enc.codes.data(); }
const float* TavrinL2::scales() const { return state_->enc.scales.data(); }
const float* TavrinL2::resid_norms() const { return state_->enc.resid_norms.data(); }
const float* TavrinL2::norms() const { return state_->enc.norms.data(); }
float TavrinL2::max_norm() const { return state_->enc.max_norm; }
float TavrinL2::max_resid_norm() const { return state_->enc.max_resid_norm; }
double TavrinL2::basis_defect() const { return state_->enc.basis_defect; }
const uint64_t* TavrinL2::loose_rows() const { return state_->enc.loose_rows.data(); }
float TavrinL2::loose_resid_floor() const { return state_->enc.loose_resid_floor; }

float TavrinL2::l2_sq(int32_t i, const float* q) const {
    // The offset is widened first: row 20,000,000 of 128 bytes starts at byte 2,560,000,000,
    // beyond int32_t.
    return tavrin_l2::l2_sq(data_ + int64_t(i) * config_.dim, q, config_.dim);
}

float TavrinL2::lb_l2(int32_t i, const float* qproj, float q_resid_norm, float q_quant_err,
                      float q_norm_sq) const {
    const int32_t s = config_.stage1_dim;
    const detail::Encoding& e = state_->enc;
    const kernels::BoundQuery bq{s, e.scales.data(), qproj, q_resid_norm, q_quant_err, q_norm_sq};
    float out;
    // The block kernel is run on a block of one row, at the scalar level whatever level encoded
    // the rows.
    kernels::scalar_table().lower_bounds(e.codes.data() + int64_t(i) * std::max(s, 0),
                                         e.norms.data() + i, e.resid_norms.data() + i, 1, bq, &out);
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

    // Cleared before the old state goes, so if the encoding throws the index stays marked unbuilt
    // over an empty State.
    built_ = false;
    state_ = std::make_unique<State>();
    state_->enc = detail::encode_rows_of(kernels::active_table(), config_, data, n, steps);

    const auto t1 = std::chrono::system_clock::now();
    build_seconds_ =
        double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1e9;
    built_ = true;
}

void TavrinL2::adopt(std::unique_ptr<State> state, const uint8_t* data, int32_t n) {
    state_ = std::move(state);
    data_ = data;
    n_ = n;
    build_seconds_ = 0.0;
    bounds_misses_.store(0, std::memory_order_relaxed);
    built_ = true;
}

}  // namespace tavrin_l2
