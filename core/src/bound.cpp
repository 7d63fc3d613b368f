/*
 * Turns a query into the values the bound kernels read, and bounds a single row with them.
 * prepare_query fills a QueryPrep in order, since the residual norm needs both the squared norm
 * and the projections' energy. lb_l2 takes those values back and runs the scalar kernel on a batch
 * of one row.
 */
#include <algorithm>
#include <cmath>

#include "kernels/kernels.hpp"
#include "query_prep.hpp"

namespace tavrin_l2 {

void TavrinL2::prepare_query(const float* query, const std::vector<float>& precomputed_norm,
                             QueryPrep& prep) const {
    const int32_t dim = config_.dim;
    // Never more directions than the fixed buffer holds; build refuses larger values.
    const int32_t s = std::min(config_.stage1_dim, kMaxStage1Dim);

    if (!precomputed_norm.empty()) {
        // The caller passes the norm itself, not its square: 3 gives 9.
        const float p = precomputed_norm[0];
        prep.q_norm_sq = p * p;
    } else if (dim <= 0) {
        prep.q_norm_sq = 0.0f;
    } else {
        float sum = 0.0f;
        for (int32_t j = 0; j < dim; ++j) sum += query[j] * query[j];
        // Root then square, as for the database norms: the bits can differ from sum.
        const float r = std::sqrt(sum);
        prep.q_norm_sq = r * r;
    }

    float p2 = 0.0f;
    for (int32_t r = 0; r < s; ++r) {
        const float* row = proj_.get() + int64_t(r) * dim;
        float y = 0.0f;
        for (int32_t j = 0; j < dim; ++j) y += row[j] * query[j];
        prep.qproj[r] = y;
        p2 += y * y;
    }

    // Rounding can push p2 above the squared norm; clamping at zero keeps the root from being NaN.
    const float d = prep.q_norm_sq - p2;
    prep.q_resid_norm = std::sqrt(d > 0.0f ? d : 0.0f);

    float err = 0.0f;
    // Half a scale step per direction, weighted by the projection: scales 0.2 and 0.4 with
    // projections 3 and -1 give 0.3 + 0.2 = 0.5.
    for (int32_t r = 0; r < s; ++r) err += (0.5f * scales_[r]) * std::fabs(prep.qproj[r]);
    prep.q_quant_err = err;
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

}  // namespace tavrin_l2
