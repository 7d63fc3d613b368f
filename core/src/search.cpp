// The bounded and the exact search of one query.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

#include "candidates.hpp"
#include "filters.hpp"
#include "kernels/kernels.hpp"
#include "pair_order.hpp"
#include "query_prep.hpp"
#include "scan.hpp"
#include "select.hpp"

namespace tavrin_l2 {
namespace {

using Clock = std::chrono::system_clock;

// Up to this many results the exact search keeps a small heap per slice of the
// database instead of an array of all n keys.
constexpr int64_t kMaxHeapResults = 1024;

double elapsed_ms(Clock::time_point t0) {
    const auto t1 = Clock::now();
    return double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1e6;
}

void append_indices(const std::vector<uint64_t>& sorted_keys, std::vector<int32_t>& indices) {
    indices.reserve(sorted_keys.size());
    for (uint64_t key : sorted_keys) indices.push_back(detail::key_index(key));
}

// The m smallest keys of all the heaps, ascending.
std::vector<uint64_t> merged_front(const std::vector<detail::TopKeys>& tops, int64_t m) {
    std::vector<uint64_t> merged;
    for (const auto& t : tops) merged.insert(merged.end(), t.keys().begin(), t.keys().end());
    return detail::sorted_front(merged.data(), int64_t(merged.size()), m);
}

// The m nearest of n scored rows, best first. Small m: one heap per contiguous slice
// of the rows, merged at the end; the smallest m keys are the same set whichever way
// the rows are split.
template <typename ScoreBlock>
std::vector<uint64_t> nearest(int64_t n, int64_t m, int64_t bytes_per_row, ScoreBlock score_block) {
    if (m <= 0) return {};
    if (m > kMaxHeapResults) {
        std::vector<uint64_t> keys(static_cast<size_t>(n));
        detail::scan_to_keys(keys.data(), n, bytes_per_row, score_block,
                             [](int64_t p) { return int32_t(p); });
        return detail::sorted_front(keys.data(), n, m);
    }
    std::vector<detail::TopKeys> tops =
        detail::TopKeys::many(detail::slice_count(n, bytes_per_row), m);
    detail::for_each_slice_block(n, bytes_per_row, [&](int64_t s, int64_t first, int64_t count) {
        float values[detail::kScanBlock];
        score_block(first, count, values);
        tops[size_t(s)].offer_block(values, count, first);
    });
    return merged_front(tops, m);
}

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
    const auto t0 = Clock::now();
    std::vector<uint64_t> best;
    bounded_keys(query, precomputed_norm, config_.k, res, best);
    append_indices(best, res.indices);
    res.latency_ms = elapsed_ms(t0);
    return res;
}

SearchResult TavrinL2::search_exact(const float* query) const { return search_exact(query, {}); }

SearchResult TavrinL2::search_exact(const float* query, const std::vector<float>&) const {
    SearchResult res;
    if (!built_) return res;
    const auto t0 = Clock::now();
    std::vector<uint64_t> best;
    exact_keys(query, config_.k, best);
    append_indices(best, res.indices);
    res.k3 = n_;
    res.bound_pairs = n_;
    res.latency_ms = elapsed_ms(t0);
    return res;
}

void TavrinL2::bounded_keys(const float* query, const std::vector<float>& precomputed_norm,
                            int32_t k, SearchResult& res, std::vector<uint64_t>& best) const {
    res.bound_pairs = n_;
    const int32_t k1 = detail::candidate_count(n_, config_.k1_fraction, config_.k1_min);
    res.k1 = k1;
    const int32_t m = std::max(0, std::min(k, k1));
    if (config_.postfilter) res.k3 = k1;
    if (m == 0) return;  // with the re-rank too: it could not change what is returned
    std::vector<int32_t> rows;
    std::vector<uint64_t> keys;
    // The re-rank needs the k1 candidates, not their bounds; without it the m best
    // bounds are the m best of the candidates.
    select_bounds(query, precomputed_norm, config_.postfilter ? k1 : m, !config_.postfilter, rows,
                  keys);
    best = best_of_selection(query, rows, keys, m);
}

std::vector<uint64_t> TavrinL2::best_of_selection(const float* query,
                                                  const std::vector<int32_t>& rows,
                                                  std::vector<uint64_t>& keys, int32_t m) const {
    if (config_.postfilter) return nearest_of_rows(query, rows, m);
    return detail::sorted_front(keys.data(), int64_t(keys.size()), m);
}

std::vector<uint64_t> TavrinL2::nearest_of_rows(const float* query,
                                                const std::vector<int32_t>& rows, int32_t m) const {
    const int32_t dim = config_.dim;
    const kernels::KernelTable& kt = kernels::active_table();
    const uint8_t* data = data_;
    uint8_t qbytes[kernels::kMaxByteQueryDim];
    const bool byte_query = kernels::query_as_bytes(query, dim, qbytes);
    // Slot p of the re-rank is rows[p]; its key carries the database index.
    const auto score = [&](int64_t first, int64_t count, float* out) {
        if (byte_query)
            kt.l2_sq_gather_u8(data, rows.data() + first, count, dim, qbytes, out);
        else
            kt.l2_sq_gather(data, rows.data() + first, count, dim, query, out);
    };
    const int64_t count = int64_t(rows.size());
    std::vector<uint64_t> reranked(static_cast<size_t>(count));
    detail::scan_to_keys(reranked.data(), count, dim, score,
                         [&](int64_t p) { return rows[size_t(p)]; });
    return detail::sorted_front(reranked.data(), count, m);
}

int32_t TavrinL2::smallest_bounds(const float* query, int32_t k1, float* bounds,
                                  int32_t* ids) const {
    if (!built_ || k1 <= 0) return 0;
    std::vector<int32_t> rows;
    std::vector<uint64_t> keys;
    select_bounds(query, {}, std::min(k1, n_), true, rows, keys);
    const int64_t count = int64_t(keys.size());
    detail::sort_smallest(keys.data(), keys.data() + count, count);
    for (int64_t p = 0; p < count; ++p) {
        bounds[p] = detail::key_value(keys[size_t(p)]);
        ids[p] = detail::key_index(keys[size_t(p)]);
    }
    return int32_t(count);
}

void TavrinL2::exact_keys(const float* query, int32_t k, std::vector<uint64_t>& best) const {
    const int32_t n = n_;
    const int32_t dim = config_.dim;
    const int64_t m = std::max(0, std::min(k, n));
    const kernels::KernelTable& kt = kernels::active_table();
    const uint8_t* data = data_;
    detail::thread_filter_record() = {};
    uint8_t qbytes[kernels::kMaxByteQueryDim];
    if (kernels::query_as_bytes(query, dim, qbytes)) {
        // Integer arithmetic already gives the exact float distance.
        best = nearest(n, m, dim, [&](int64_t first, int64_t count, float* out) {
            kt.l2_sq_rows_u8(data + first * dim, count, dim, qbytes, out);
        });
        return;
    }
    if (m > 0 && m <= kMaxHeapResults && detail::filters_enabled() &&
        filtered_exact_keys(query, m, best))
        return;
    best = nearest(n, m, dim, [&](int64_t first, int64_t count, float* out) {
        kt.l2_sq_rows(data + first * dim, count, dim, query, out);
    });
}

bool TavrinL2::filtered_exact_keys(const float* query, int64_t m,
                                   std::vector<uint64_t>& best) const {
    const int32_t dim = config_.dim;
    std::vector<int16_t> weights(size_t(std::max(dim, 0)));
    const detail::DistanceFilter f =
        detail::make_distance_filter(query, dim, max_norm_, weights.data());
    if (!f.usable) return false;
    const kernels::KernelTable& kt = kernels::active_table();
    const uint8_t* data = data_;
    const float* norms = norms_.get();
    const kernels::ApproxDistanceQuery aq{dim, f.weights, f.twice_step, f.q_norm_sq};
    const int64_t slices = detail::slice_count(n_, dim);
    std::vector<detail::TopKeys> tops = detail::TopKeys::many(slices, m);
    std::vector<int64_t> evaluated(size_t(slices), 0);
    detail::for_each_slice_block(n_, dim, [&](int64_t s, int64_t first, int64_t count) {
        detail::TopKeys& top = tops[size_t(s)];
        float approx[detail::kScanBlock];
        kt.approx_distances(data + first * dim, norms + first, count, aq, approx);
        // A row whose approximate distance is above the cut is farther than the m rows
        // of this slice's heap (docs/exactness.md §3.3).
        const float cut = f.cut_for(top.entry_limit());
        int32_t ids[detail::kScanBlock];
        int64_t kept = 0;
        detail::for_each_at_most(approx, count, cut,
                                 [&](int64_t r) { ids[kept++] = int32_t(first + r); });
        if (kept == 0) return;
        evaluated[size_t(s)] += kept;
        float values[detail::kScanBlock];
        kt.l2_sq_gather(data, ids, kept, dim, query, values);
        for (int64_t p = 0; p < kept; ++p) top.offer(detail::pair_key(values[p], ids[p]));
    });
    best = merged_front(tops, m);
    int64_t exact_rows = 0;
    for (int64_t e : evaluated) exact_rows += e;
    detail::thread_filter_record() = {true, false, exact_rows, exact_rows};
    return true;
}

}  // namespace tavrin_l2
