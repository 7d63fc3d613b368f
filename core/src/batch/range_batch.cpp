// The range batch: radii with few rows in reach are answered through the bounds
// (§8.4); the rest share one distance pass per chunk of queries.
#include <algorithm>

#include "batch/batch.hpp"
#include "batch/bounds_pass.hpp"
#include "batch/distance_pass.hpp"
#include "search/exact_search.hpp"

namespace tavrin_l2::detail {
namespace {

// Range searches share one pass over the database per chunk of queries, and hold the
// chunk's answers on top of what is kept. Chunks start at kRangeChunk queries and grow
// to kLongestRangeChunk while the answers so far say a chunk's would stay under
// kRangeChunkRows rows (32 MB of keys): a pass per 64 queries would read a database
// that does not fit in the caches many times over.
constexpr int64_t kRangeChunk = 64;
constexpr int64_t kLongestRangeChunk = 1024;
constexpr int64_t kRangeChunkRows = int64_t(1) << 22;

// Every row within radii[q] for queries [0, nq), each list ascending.
std::vector<std::vector<uint64_t>> within_chunk(const IndexView& index, const float* queries,
                                                int64_t nq, const float* radii, const RowSet& rows,
                                                bool shared) {
    const int32_t dim = index.dim;
    std::vector<std::vector<uint64_t>> found(static_cast<size_t>(nq));
    const auto one_by_one_within = [&](const std::vector<int64_t>& which) {
        parallel_for_each(int64_t(which.size()), [&](int64_t i) {
            const int64_t q = which[size_t(i)];
            found[size_t(q)] = keys_within(index, queries + q * dim, radii[q], rows);
        });
    };
    if (!shared || dim <= 0 || !index.filters || nq < kMinSharedQueries) {
        one_by_one_within(all_queries(nq));
        return found;
    }
    // Radii with few rows in reach are answered through the bounds; the rest share a scan.
    const std::vector<int64_t> scanned =
        within_through_bounds(index, queries, nq, radii, rows, all_queries(nq), found);
    const DistanceQueries dq = sort_distance_queries(index, queries, nq, scanned);
    one_by_one_within(dq.singles);
    if (dq.bytes.empty() && dq.floats.empty()) return found;
    WithinSink sink(radii);
    distance_pass(index, queries, dq, rows.mask, sink, [&](int64_t q, std::vector<uint64_t> keys) {
        std::sort(keys.begin(), keys.end());
        found[size_t(q)] = std::move(keys);
    });
    return found;
}

}  // namespace

RangeResults range_batch(const IndexView& index, const float* queries, int64_t nq,
                         const float* radii, const RowSet& rows, int64_t max_results) {
    RangeResults out;
    out.lims.assign(1, 0);
    const bool shared = shares_passes(index, rows);
    const IndexView quiet = index.unrecorded();
    int64_t chunk = kRangeChunk;
    for (int64_t q0 = 0; q0 < nq; q0 += chunk) {
        if (q0 > 0) {
            const int64_t per_query = int64_t(out.ids.size()) / q0 + 1;
            chunk = std::clamp(kRangeChunkRows / per_query, kRangeChunk, kLongestRangeChunk);
        }
        const int64_t count = std::min(chunk, nq - q0);
        std::vector<std::vector<uint64_t>> found;
        if (out.incomplete_from < 0)
            found = within_chunk(quiet, queries + q0 * index.dim, count, radii + q0, rows, shared);
        for (int64_t i = 0; i < count; ++i) {
            const std::vector<uint64_t> none;
            const std::vector<uint64_t>& keys = found.empty() ? none : found[size_t(i)];
            size_t take = keys.size();
            if (max_results >= 0 && int64_t(out.ids.size() + take) > max_results) {
                take = size_t(max_results - int64_t(out.ids.size()));
                if (out.incomplete_from < 0) out.incomplete_from = q0 + i;
            }
            for (size_t p = 0; p < take; ++p) {
                out.ids.push_back(key_index(keys[p]));
                out.dists.push_back(key_value(keys[p]));
            }
            out.lims.push_back(int64_t(out.ids.size()));
        }
    }
    return out;
}

}  // namespace tavrin_l2::detail
