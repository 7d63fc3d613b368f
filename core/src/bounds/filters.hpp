// Integer filters that decide most comparisons of a search without its float
// arithmetic, and the margins that make their decisions safe.
//
// A filter replaces a float value that the search defines bit for bit (a lower bound,
// an exact distance) by a cheap approximation with a proven error margin: an integer
// dot product with per-query int16 weights and a short float tail. Whatever a search
// decides from the approximations alone holds for the exact values too; only the rows
// whose interval straddles a cut get their exact value. Every margin is derived,
// assumption by assumption, in docs/exactness.md; the section numbers below refer to
// it. A filter that cannot certify (non-finite or huge query quantities) says so
// through `usable`, and the search takes its plain path instead.
#pragma once

#include <cstdint>

#include <tavrin_l2/tavrin_l2.hpp>

#include "kernels/formulas.hpp"

namespace tavrin_l2::detail {

// Largest float >= x, and smallest float <= x (x finite and within float range).
float float_at_least(double x);
float float_at_most(double x);

// The integer half of the lower bound (§2): weights[j] * step stands for
// scales[j] * qproj[j], so the code dot sum_j codes[j] * weights[j] * step
// approximates the bound's dot term.
struct BoundFilter {
    bool usable = false;
    float step = 1.0f;
    alignas(32) int16_t weights[kMaxStage1Dim] = {};
    // |exact bound - approximate_bound(...)| <= margin for every row of the index.
    double margin = 0.0;
};

// Query-side inputs of the bound, as the search prepared them, and the largest
// per-row norms of the index.
struct BoundInputs {
    int32_t stage1_dim;
    const float* scales;
    const float* qproj;
    float q_norm_sq, q_resid_norm, q_quant_err;
    float max_norm, max_resid_norm;
};

BoundFilter make_bound_filter(const BoundInputs& in);

// The filter values' formulas live with the kernels that compute them.
using kernels::approximate_bound;

// The integer half of an exact distance (§3): weights[t] * step stands for q[t].
struct DistanceFilter {
    bool usable = false;
    float step = 1.0f;
    float twice_step = 2.0f;
    float q_norm_sq = 0.0f;  // sum of q[t]^2, rounded to float once
    int32_t dim = 0;
    // |real squared distance - approximate_distance(...)| <= margin for every row.
    double margin = 0.0;
    // gamma_{dim+2}: the relative error of the float distance against the real one.
    double relative = 0.0;
    double tiny = 0.0;  // its absolute error from underflow, 2 * dim * eta
    // Built by make_distance_filter: dim int16 weights.
    int16_t* weights = nullptr;

    // Rows whose approximate distance is above the returned float cannot have an exact
    // distance at or below `limit` (§3.3). +inf when nothing can be ruled out.
    float cut_for(float limit) const;
};

// Fills `weights` (dim entries, caller-owned) and the margins for query q; max_norm
// is the largest row norm of the index.
DistanceFilter make_distance_filter(const float* q, int32_t dim, float max_norm, int16_t* weights);

using kernels::approximate_distance;
inline float approximate_distance(int32_t row_dot, float norm, const DistanceFilter& f) {
    return approximate_distance(row_dot, norm, f.twice_step, f.q_norm_sq);
}

}  // namespace tavrin_l2::detail
