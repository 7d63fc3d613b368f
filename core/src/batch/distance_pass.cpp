/*
 * Tries each query as exact bytes first, then through a distance filter, and leaves the rest to
 * single searches.
 */
#include "batch/distance_pass.hpp"

namespace tavrin_l2::detail {

DistanceQueries sort_distance_queries(const IndexView& index, const float* queries, int64_t nq,
                                      const std::vector<int64_t>& which) {
    const int32_t dim = index.dim;
    DistanceQueries dq;
    // Sized by nq, not by `which`: the pass finds a query's weights and filter by its position q.
    dq.weights.resize(size_t(nq) * size_t(std::max(dim, 0)));
    dq.filters.resize(static_cast<size_t>(nq));
    for (int64_t q : which) {
        const float* query = queries + q * dim;
        int16_t* w = dq.weights.data() + q * dim;
        uint8_t b[kernels::kMaxByteQueryDim];
        if (kernels::query_as_bytes(query, dim, b)) {
            std::copy_n(b, dim, w);
            dq.bytes.push_back(q);
            continue;
        }
        // Also fills w, which the pass packs into a lane only if the filter is usable.
        dq.filters[size_t(q)] = make_distance_filter(query, dim, index.max_norm, w);
        (dq.filters[size_t(q)].usable ? dq.floats : dq.singles).push_back(q);
    }
    return dq;
}

}  // namespace tavrin_l2::detail
