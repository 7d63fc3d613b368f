#include "bounds/query_prep.hpp"

#include <algorithm>
#include <cmath>

namespace tavrin_l2::detail {

QueryPrep prepare_query(const IndexView& index, const float* query, const float* precomputed_norm) {
    QueryPrep prep;
    const int32_t dim = index.dim;
    // Never more directions than the fixed buffer holds; build refuses larger values.
    const int32_t s = std::min(index.R, kMaxStage1Dim);

    if (precomputed_norm) {
        const float p = *precomputed_norm;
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

    // Eight directions at a time: eight independent sums keep the adder busy, each
    // still summed over the components in order, so the bits are the one-at-a-time ones.
    int32_t r = 0;
    for (; r + 8 <= s; r += 8) {
        float y[8] = {};
        for (int32_t j = 0; j < dim; ++j)
            for (int u = 0; u < 8; ++u) y[u] += index.proj[int64_t(r + u) * dim + j] * query[j];
        for (int u = 0; u < 8; ++u) prep.qproj[r + u] = y[u];
    }
    for (; r < s; ++r) {
        const float* row = index.proj + int64_t(r) * dim;
        float y = 0.0f;
        for (int32_t j = 0; j < dim; ++j) y += row[j] * query[j];
        prep.qproj[r] = y;
    }
    float p2 = 0.0f;
    for (r = 0; r < s; ++r) p2 += prep.qproj[r] * prep.qproj[r];

    const float d = prep.q_norm_sq - p2;
    prep.q_resid_norm = std::sqrt(d > 0.0f ? d : 0.0f);

    float err = 0.0f;
    for (int32_t r = 0; r < s; ++r) err += (0.5f * index.scales[r]) * std::fabs(prep.qproj[r]);
    prep.q_quant_err = err;
    return prep;
}

}  // namespace tavrin_l2::detail
