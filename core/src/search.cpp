#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

#include "kernels/kernels.hpp"
#include "candidates.hpp"
#include "pair_order.hpp"
#include "query_prep.hpp"

namespace tavrin_l2 {
namespace {

using Clock = std::chrono::system_clock;

// Rows scored per kernel call; their values wait in a small stack buffer before
// they are packed into keys.
constexpr int64_t kScanBlock = 256;

double elapsed_ms(Clock::time_point t0) {
    const auto t1 = Clock::now();
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1e6;
}

// Fills keys[p] = (score p, index_of(p)) for p in [0, n); score_block(first, count,
// out) writes scores [first, first + count).
template <typename ScoreBlock, typename IndexOf>
void scan(std::vector<uint64_t>& keys, int64_t n, ScoreBlock score_block, IndexOf index_of) {
    const int64_t blocks = (n + kScanBlock - 1) / kScanBlock;
#pragma omp parallel for schedule(static)
    for (int64_t b = 0; b < blocks; ++b) {
        const int64_t first = b * kScanBlock;
        const int64_t count = std::min(kScanBlock, n - first);
        float values[kScanBlock];
        score_block(first, count, values);
        for (int64_t r = 0; r < count; ++r)
            keys[first + r] = detail::pair_key(values[r], index_of(first + r));
    }
}

// Sorts the m smallest keys of [begin, end) to the front and appends their indices.
void take_best(std::vector<uint64_t>::iterator begin, std::vector<uint64_t>::iterator end,
               int64_t m, std::vector<int32_t>& indices) {
    if (m <= 0) return;
    std::partial_sort(begin, begin + m, end);
    indices.reserve(size_t(m));
    for (int64_t p = 0; p < m; ++p) indices.push_back(detail::key_index(begin[p]));
}

int32_t row_index(int64_t p) { return int32_t(p); }

int32_t saturate_to_int32(double t) {
    if (std::isnan(t)) return 0;
    if (t >= double(INT32_MAX)) return INT32_MAX;
    if (t <= double(INT32_MIN)) return INT32_MIN;
    return int32_t(t);  // truncates toward zero
}

}  // namespace

namespace detail {
int32_t candidate_count(int32_t n, double k1_fraction, int32_t k1_min) {
    const int32_t t = saturate_to_int32(double(n) * k1_fraction);
    int32_t k1 = std::max(k1_min, t);
    if (k1 > n) k1 = n;
    return std::max(k1, 0);
}
}  // namespace detail

SearchResult TavrinL2::search(const float* query) const { return search(query, {}); }

SearchResult TavrinL2::search(const float* query,
                              const std::vector<float>& precomputed_norm) const {
    SearchResult res;
    if (!built_) return res;
    const int32_t n = n_;
    const int32_t dim = config_.dim;
    const int32_t stage1_dim = config_.stage1_dim;
    const int32_t k = config_.k;
    const auto t0 = Clock::now();

    QueryPrep prep;
    prepare_query(query, precomputed_norm, prep);
    res.bound_pairs = n;

    const kernels::KernelTable& kt = kernels::active_table();
    const kernels::BoundQuery bq = prep.bound_query(stage1_dim, scales_.get());
    std::vector<uint64_t> bounds(static_cast<size_t>(n));
    const int8_t* codes = codes_.get();
    const float* norms = norms_.get();
    const float* resid = resid_norms_.get();
    scan(bounds, n, [&](int64_t first, int64_t count, float* out) {
        kt.lower_bounds(codes + first * stage1_dim, norms + first, resid + first, count, bq, out);
    }, row_index);

    const int32_t k1 = detail::candidate_count(n, config_.k1_fraction, config_.k1_min);
    res.k1 = k1;
    if (k1 > 0 && k1 < n) std::nth_element(bounds.begin(), bounds.begin() + k1, bounds.end());
    const int64_t m = std::max(0, std::min(k, k1));

    if (config_.postfilter) {
        std::vector<uint64_t> reranked(static_cast<size_t>(k1));
        const uint8_t* data = data_;
        uint8_t qbytes[kernels::kMaxByteQueryDim];
        const bool byte_query = kernels::query_as_bytes(query, dim, qbytes);
        scan(reranked, k1, [&](int64_t first, int64_t count, float* out) {
            int32_t ids[kScanBlock];
            for (int64_t r = 0; r < count; ++r) ids[r] = detail::key_index(bounds[first + r]);
            if (byte_query)
                kt.l2_sq_gather_u8(data, ids, count, dim, qbytes, out);
            else
                kt.l2_sq_gather(data, ids, count, dim, query, out);
        }, [&](int64_t p) { return detail::key_index(bounds[p]); });
        res.k3 = k1;
        take_best(reranked.begin(), reranked.end(), m, res.indices);
    } else {
        // After the selection the k1 candidates lead, and the m best of all bounds
        // are the m best of them.
        take_best(bounds.begin(), bounds.begin() + k1, m, res.indices);
    }
    res.latency_ms = elapsed_ms(t0);
    return res;
}

SearchResult TavrinL2::search_exact(const float* query) const { return search_exact(query, {}); }

SearchResult TavrinL2::search_exact(const float* query, const std::vector<float>&) const {
    SearchResult res;
    if (!built_) return res;
    const int32_t n = n_;
    const int32_t dim = config_.dim;
    const int32_t k = config_.k;
    const auto t0 = Clock::now();

    const kernels::KernelTable& kt = kernels::active_table();
    std::vector<uint64_t> dists(static_cast<size_t>(n));
    const uint8_t* data = data_;
    uint8_t qbytes[kernels::kMaxByteQueryDim];
    const bool byte_query = kernels::query_as_bytes(query, dim, qbytes);
    scan(dists, n, [&](int64_t first, int64_t count, float* out) {
        if (byte_query)
            kt.l2_sq_rows_u8(data + first * dim, count, dim, qbytes, out);
        else
            kt.l2_sq_rows(data + first * dim, count, dim, query, out);
    }, row_index);
    res.k3 = n;
    res.bound_pairs = n;
    take_best(dists.begin(), dists.end(), std::max(0, std::min(k, n)), res.indices);
    res.latency_ms = elapsed_ms(t0);
    return res;
}

}  // namespace tavrin_l2
