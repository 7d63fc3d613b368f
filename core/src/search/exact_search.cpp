// Byte-valued queries get exact integer distances, which equal the float ones; other
// queries go through the distance filter (docs/exactness.md §3) where it can certify,
// and the plain scan otherwise.
#include "search/exact_search.hpp"

#include <algorithm>
#include <cmath>

#include "bounds/filters.hpp"
#include "common/pair_order.hpp"
#include "common/scan.hpp"
#include "common/select.hpp"
#include "kernels/kernels.hpp"
#include "search/distances.hpp"
#include "search/through_bounds.hpp"

namespace tavrin_l2::detail {
namespace {

// The m smallest keys of all the heaps, ascending.
std::vector<uint64_t> merged_front(const std::vector<TopKeys>& tops, int64_t m) {
    std::vector<uint64_t> merged = concat_keys(
        int64_t(tops.size()),
        [&](int64_t s) -> const std::vector<uint64_t>& { return tops[size_t(s)].keys(); });
    return sorted_front(merged.data(), int64_t(merged.size()), m);
}

// The m nearest of the rows, best first. Small m: one heap per contiguous slice of the
// positions, merged at the end; the smallest m keys are the same set whichever way
// the rows are split.
std::vector<uint64_t> nearest(const IndexView& index, const DistanceQuery& query,
                              const RowSet& rows, int64_t m) {
    if (m <= 0) return {};
    const int64_t n = rows.count;
    const auto score = [&](int64_t first, int64_t count, float* out) {
        distances_at(index, query, rows, first, count, out);
    };
    if (m > kMaxHeapResults) {
        std::vector<uint64_t> keys(static_cast<size_t>(n));
        scan_to_keys(keys.data(), n, index.dim, score,
                     [&](int64_t p) { return index.row_of(rows.row(p)); });
        return sorted_front(keys.data(), n, m);
    }
    const Slices slices = Slices::for_team(n, index.dim);
    std::vector<TopKeys> tops = TopKeys::many(slices.count, m);
    for_each_slice_block(slices, [&](int64_t s, int64_t first, int64_t count) {
        float values[kScanBlock];
        score(first, count, values);
        if (index.rows_in_slot_order()) {
            tops[size_t(s)].offer_block(values, count, first, rows.rows_at(first));
            return;
        }
        // Slots laid out list by list: their rows come in no order.
        int32_t ids[kScanBlock];
        for (int64_t r = 0; r < count; ++r) ids[r] = index.row_of(rows.row(first + r));
        tops[size_t(s)].offer_unordered(values, count, ids);
    });
    return merged_front(tops, m);
}

// The distance filter's pass over the rows, for a float query: per slice, every block's
// approximate distances; the rows at or below cut_of(slice) get their exact distance,
// and sink(slice, values, rows, count) takes them. By §3.3 a row above the cut has an
// exact distance strictly above the limit the cut was made for. Returns the number of
// exact distances computed.
template <typename CutOf, typename Sink>
int64_t filtered_pass(const IndexView& index, const float* query, const DistanceFilter& f,
                      const RowSet& rows, const Slices& slices, CutOf cut_of, Sink sink) {
    const kernels::KernelTable& kt = index.kernels();
    const int32_t dim = index.dim;
    const kernels::ApproxDistanceQuery aq{dim, f.weights, f.twice_step, f.q_norm_sq};
    std::vector<int64_t> evaluated(size_t(slices.count), 0);
    for_each_slice(slices, [&](int64_t s, int64_t begin, int64_t end) {
        // Rows that are not a stretch of the database are gathered into one block for
        // the kernel: a row's approximate distance depends on that row alone.
        const bool gather = !rows.contiguous() || !index.rows_in_slot_order();
        std::vector<uint8_t> gathered(gather ? size_t(kScanBlock * dim) : 0);
        for (int64_t first = begin; first < end; first += kScanBlock) {
            const int64_t count = std::min(kScanBlock, end - first);
            float norms[kScanBlock], approx[kScanBlock];
            const uint8_t* block = index.data + first * dim;
            const float* block_norms = index.norms + first;
            if (gather) {
                for (int64_t r = 0; r < count; ++r) {
                    const int32_t slot = rows.row(first + r);
                    std::copy_n(index.data + int64_t(index.row_of(slot)) * dim, dim,
                                gathered.data() + r * dim);
                    norms[r] = index.norms[slot];
                }
                block = gathered.data();
                block_norms = norms;
            }
            kt.approx_distances(block, block_norms, count, aq, approx);
            const float cut = cut_of(s);
            int32_t ids[kScanBlock];
            int64_t kept = 0;
            for_each_at_most(approx, count, cut,
                             [&](int64_t r) { ids[kept++] = index.row_of(rows.row(first + r)); });
            if (kept == 0) continue;
            evaluated[size_t(s)] += kept;
            float values[kScanBlock];
            kt.l2_sq_gather(index.data, ids, kept, dim, query, values);
            sink(s, values, ids, kept);
        }
    });
    int64_t exact_rows = 0;
    for (int64_t e : evaluated) exact_rows += e;
    return exact_rows;
}

// The filtered exact search of a float query; false when the filter cannot certify.
bool filtered_exact_keys(const IndexView& index, const float* query, const RowSet& rows, int64_t m,
                         std::vector<uint64_t>& best) {
    std::vector<int16_t> weights(size_t(std::max(index.dim, 0)));
    const DistanceFilter f = make_distance_filter(query, index.dim, index.max_norm, weights.data());
    if (!f.usable) return false;
    const Slices slices = Slices::for_team(rows.count, index.dim);
    std::vector<TopKeys> tops = TopKeys::many(slices.count, m);
    // A row above the cut is farther than the m rows of its slice's heap (§3.3).
    const int64_t exact_rows = filtered_pass(
        index, query, f, rows, slices,
        [&](int64_t s) { return f.cut_for(tops[size_t(s)].entry_limit()); },
        [&](int64_t s, const float* values, const int32_t* ids, int64_t count) {
            for (int64_t p = 0; p < count; ++p) tops[size_t(s)].offer(pair_key(values[p], ids[p]));
        });
    best = merged_front(tops, m);
    index.record({true, false, exact_rows, exact_rows, 0});
    return true;
}

}  // namespace

std::vector<uint64_t> exact_keys(const IndexView& index, const float* query, int32_t k,
                                 const RowSet& rows) {
    const int64_t m = std::max<int64_t>(0, std::min<int64_t>(k, rows.count));
    if (m > 0 && m <= kMaxHeapResults && through_bounds_rows(index, rows, int32_t(m)) > 0) {
        const QueryPrep prep = prepare_query(index, query, nullptr);
        if (auto keys = exact_keys_by_bounds(index, query, prep, int32_t(m), rows)) return *keys;
    }
    index.record({});
    const DistanceQuery q(query, index.dim);
    // Integer arithmetic already gives the exact float distance of a byte query.
    if (q.byte_valued()) return nearest(index, q, rows, m);
    std::vector<uint64_t> best;
    if (m > 0 && m <= kMaxHeapResults && index.filters &&
        filtered_exact_keys(index, query, rows, m, best))
        return best;
    return nearest(index, q, rows, m);
}

std::vector<uint64_t> keys_within(const IndexView& index, const float* query, float radius_sq,
                                  const RowSet& rows) {
    if (auto keys = keys_within_by_bounds(index, query, radius_sq, rows)) return *keys;
    index.record({});
    const Slices slices = Slices::for_team(rows.count, index.dim);
    std::vector<std::vector<uint64_t>> found(static_cast<size_t>(slices.count));
    const auto keep = [&](int64_t s, const float* values, const int32_t* ids, int64_t count) {
        for (int64_t p = 0; p < count; ++p)
            if (values[p] <= radius_sq) found[size_t(s)].push_back(pair_key(values[p], ids[p]));
    };
    const DistanceQuery q(query, index.dim);
    std::vector<int16_t> weights(size_t(std::max(index.dim, 0)));
    DistanceFilter f;
    if (!q.byte_valued() && index.filters)
        f = make_distance_filter(query, index.dim, index.max_norm, weights.data());
    if (f.usable) {
        const float cut = f.cut_for(radius_sq);
        const int64_t exact_rows =
            filtered_pass(index, query, f, rows, slices, [&](int64_t) { return cut; }, keep);
        index.record({true, false, exact_rows, exact_rows, 0});
    } else {
        for_each_slice_block(slices, [&](int64_t s, int64_t first, int64_t count) {
            float values[kScanBlock];
            distances_at(index, q, rows, first, count, values);
            for_each_at_most(values, count, radius_sq, [&](int64_t r) {
                found[size_t(s)].push_back(pair_key(values[r], index.row_of(rows.row(first + r))));
            });
        });
    }
    std::vector<uint64_t> all = concat_keys(
        slices.count, [&](int64_t s) -> const std::vector<uint64_t>& { return found[size_t(s)]; });
    std::sort(all.begin(), all.end());
    return all;
}

}  // namespace tavrin_l2::detail
