// Byte-valued queries get exact integer distances, which equal the float ones; other
// queries go through the distance filter (docs/exactness.md §3) where it can certify,
// and the plain scan otherwise.
#include "exact_search.hpp"

#include <algorithm>

#include "filters.hpp"
#include "kernels/kernels.hpp"
#include "pair_order.hpp"
#include "scan.hpp"
#include "select.hpp"
#include "testing_hooks.hpp"

namespace tavrin_l2::detail {
namespace {

// The m smallest keys of all the heaps, ascending.
std::vector<uint64_t> merged_front(const std::vector<TopKeys>& tops, int64_t m) {
    std::vector<uint64_t> merged = concat_keys(
        int64_t(tops.size()),
        [&](int64_t s) -> const std::vector<uint64_t>& { return tops[size_t(s)].keys(); });
    return sorted_front(merged.data(), int64_t(merged.size()), m);
}

// The m nearest of n scored rows, best first. Small m: one heap per contiguous slice
// of the rows, merged at the end; the smallest m keys are the same set whichever way
// the rows are split.
template <typename ScoreBlock>
std::vector<uint64_t> nearest(int64_t n, int64_t m, int64_t bytes_per_row, ScoreBlock score_block) {
    if (m <= 0) return {};
    if (m > kMaxHeapResults) {
        std::vector<uint64_t> keys(static_cast<size_t>(n));
        scan_to_keys(keys.data(), n, bytes_per_row, score_block,
                     [](int64_t p) { return int32_t(p); });
        return sorted_front(keys.data(), n, m);
    }
    const Slices slices = Slices::for_team(n, bytes_per_row);
    std::vector<TopKeys> tops = TopKeys::many(slices.count, m);
    for_each_slice_block(slices, [&](int64_t s, int64_t first, int64_t count) {
        float values[kScanBlock];
        score_block(first, count, values);
        tops[size_t(s)].offer_block(values, count, first);
    });
    return merged_front(tops, m);
}

// The filtered exact search of a float query; false when the filter cannot certify.
bool filtered_exact_keys(const IndexView& index, const float* query, int64_t m,
                         std::vector<uint64_t>& best) {
    const int32_t dim = index.dim;
    std::vector<int16_t> weights(size_t(std::max(dim, 0)));
    const DistanceFilter f = make_distance_filter(query, dim, index.max_norm, weights.data());
    if (!f.usable) return false;
    const kernels::KernelTable& kt = kernels::active_table();
    const uint8_t* data = index.data;
    const kernels::ApproxDistanceQuery aq{dim, f.weights, f.twice_step, f.q_norm_sq};
    const Slices slices = Slices::for_team(index.n, dim);
    std::vector<TopKeys> tops = TopKeys::many(slices.count, m);
    std::vector<int64_t> evaluated(size_t(slices.count), 0);
    for_each_slice_block(slices, [&](int64_t s, int64_t first, int64_t count) {
        TopKeys& top = tops[size_t(s)];
        float approx[kScanBlock];
        kt.approx_distances(data + first * dim, index.norms + first, count, aq, approx);
        // A row whose approximate distance is above the cut is farther than the m rows
        // of this slice's heap (docs/exactness.md §3.3).
        const float cut = f.cut_for(top.entry_limit());
        int32_t ids[kScanBlock];
        int64_t kept = 0;
        for_each_at_most(approx, count, cut, [&](int64_t r) { ids[kept++] = int32_t(first + r); });
        if (kept == 0) return;
        evaluated[size_t(s)] += kept;
        float values[kScanBlock];
        kt.l2_sq_gather(data, ids, kept, dim, query, values);
        for (int64_t p = 0; p < kept; ++p) top.offer(pair_key(values[p], ids[p]));
    });
    best = merged_front(tops, m);
    int64_t exact_rows = 0;
    for (int64_t e : evaluated) exact_rows += e;
    thread_filter_record() = {true, false, exact_rows, exact_rows};
    return true;
}

}  // namespace

std::vector<uint64_t> exact_keys(const IndexView& index, const float* query, int32_t k) {
    const int32_t n = index.n;
    const int32_t dim = index.dim;
    const int64_t m = std::max(0, std::min(k, n));
    const kernels::KernelTable& kt = kernels::active_table();
    const uint8_t* data = index.data;
    thread_filter_record() = {};
    uint8_t qbytes[kernels::kMaxByteQueryDim];
    if (kernels::query_as_bytes(query, dim, qbytes)) {
        // Integer arithmetic already gives the exact float distance.
        return nearest(n, m, dim, [&](int64_t first, int64_t count, float* out) {
            kt.l2_sq_rows_u8(data + first * dim, count, dim, qbytes, out);
        });
    }
    std::vector<uint64_t> best;
    if (m > 0 && m <= kMaxHeapResults && filters_enabled() &&
        filtered_exact_keys(index, query, m, best))
        return best;
    return nearest(n, m, dim, [&](int64_t first, int64_t count, float* out) {
        kt.l2_sq_rows(data + first * dim, count, dim, query, out);
    });
}

}  // namespace tavrin_l2::detail
