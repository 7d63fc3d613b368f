#include "bounded_range.hpp"

#include <algorithm>
#include <cmath>

#include "bound_stage.hpp"
#include "kernels/kernels.hpp"
#include "pair_order.hpp"
#include "parallel.hpp"
#include "query_prep.hpp"
#include "scan.hpp"
#include "select.hpp"
#include "testing_hooks.hpp"
#include "walk.hpp"

namespace tavrin_l2::detail {
namespace {

// A row read through the bounds costs its latency, about this many times its
// streamed bytes: with more rows left than a sixteenth, the scan reads less.
constexpr int64_t kMostRowsRead = 16;

// Blocks of 256 rows whose bounds predict how many rows the pass would leave.
constexpr int64_t kSampleBlocks = 16;

}  // namespace

std::optional<std::vector<uint64_t>> keys_within_by_bounds(const IndexView& index,
                                                           const float* query, float radius_sq,
                                                           const RowSet& rows) {
    const int64_t n = rows.count;
    if (!rows.contiguous() || !filters_enabled() || !walk_enabled() || n < kScanBlock) return {};
    const QueryPrep prep = prepare_query(index, query, nullptr);
    const BoundFilter f = bound_filter_of(index, prep);
    if (!f.usable) return {};
    const WalkMargin margin = walk_margin(index, query, prep, f.margin);
    const float cut = margin.cut_for(radius_sq);
    if (!(cut < INFINITY)) return {};
    // A row whose approximate bound is above the cut has a distance above the radius
    // (§8.3), unless it is loose. An even sample says first whether few rows stay.
    if (n >= 8 * kSampleBlocks * kScanBlock) {
        int64_t kept = 0;
        float approx[kScanBlock];
        for (int64_t b = 0; b < kSampleBlocks; ++b) {
            approx_bounds_of(index, prep, f, b * (n / kSampleBlocks), kScanBlock, approx);
            for (int64_t r = 0; r < kScanBlock; ++r) kept += !(approx[r] > cut);
        }
        if (kept * kMostRowsRead > kSampleBlocks * kScanBlock) return {};
    }
    const Slices slices = Slices::for_team(n, int64_t(index.R) + 8);
    std::vector<std::vector<int32_t>> left(static_cast<size_t>(slices.count));
    for_each_slice_block(slices, [&](int64_t s, int64_t first, int64_t count) {
        float approx[kScanBlock];
        approx_bounds_of(index, prep, f, first, count, approx);
        std::vector<int32_t>& mine = left[size_t(s)];
        for (int64_t r = 0; r < count; ++r) {
            const int32_t row = int32_t(first + r);
            if (!(approx[r] > cut) || index.loose(row)) mine.push_back(row);
        }
    });
    std::vector<int32_t> candidates;
    for (const auto& part : left) candidates.insert(candidates.end(), part.begin(), part.end());
    const int64_t count = int64_t(candidates.size());
    if (count * kMostRowsRead > 2 * n) return {};

    uint8_t qbytes[kernels::kMaxByteQueryDim];
    const bool byte_query = kernels::query_as_bytes(query, index.dim, qbytes);
    const kernels::KernelTable& kt = kernels::active_table();
    std::vector<uint64_t> keys(static_cast<size_t>(count));
    scan_to_keys(
        keys.data(), count, kMostRowsRead * index.dim,
        [&](int64_t at, int64_t c, float* out) {
            if (byte_query)
                kt.l2_sq_gather_u8(index.data, candidates.data() + at, c, index.dim, qbytes, out);
            else
                kt.l2_sq_gather(index.data, candidates.data() + at, c, index.dim, query, out);
        },
        [&](int64_t p) { return candidates[size_t(p)]; });
    // A NaN distance is never within the radius.
    keys.erase(std::remove_if(keys.begin(), keys.end(),
                              [&](uint64_t key) { return !(key_value(key) <= radius_sq); }),
               keys.end());
    std::sort(keys.begin(), keys.end());
    thread_filter_record() = {true, false, count, count, count};
    return keys;
}

}  // namespace tavrin_l2::detail
