// The exact batch: close neighbours found through the bounds first (docs/exactness.md
// §8.5), the other queries' nearest rows in one shared distance pass.
#include <algorithm>

#include "batch/batch.hpp"
#include "batch/bounds_pass.hpp"
#include "batch/distance_pass.hpp"
#include "search/exact_search.hpp"
#include "search/through_bounds.hpp"

namespace tavrin_l2::detail {
namespace {

// The exact batch over `rows`; its shared pass walks every row of the index and
// scores only the rows the mask allows.
void exact_chunk(const IndexView& index, const BatchIO& io, const RowSet& rows, SearchStats* sums) {
    const int32_t dim = index.dim;
    const int64_t m = std::min<int64_t>(io.k, rows.count);
    const auto single = [&](const float* query) {
        return rows.count > 0 ? exact_keys(index, query, io.k, rows) : std::vector<uint64_t>{};
    };
    const bool shared =
        m > 0 && m <= kMaxHeapResults && dim > 0 && index.filters && io.nq >= kMinSharedQueries;
    if (!shared) return one_by_one(io, dim, all_queries(io.nq), single);
    // Close neighbours are found through the bounds (§8.5); the rest share a scan.
    std::vector<int64_t> scanned = all_queries(io.nq);
    if (through_bounds_rows(index, rows, int32_t(m)) > 0) {
        std::vector<BoundedQuery> prepared = prepare_bounded(index, io);
        std::vector<int64_t> usable;
        scanned.clear();
        for (int64_t q = 0; q < io.nq; ++q)
            (prepared[size_t(q)].filter.usable ? usable : scanned).push_back(q);
        const std::vector<int64_t> missed =
            through_bounds_first(index, io, rows, usable, prepared, int32_t(m), -1, nullptr, sums);
        scanned.insert(scanned.end(), missed.begin(), missed.end());
        std::sort(scanned.begin(), scanned.end());
    }
    const DistanceQueries dq = sort_distance_queries(index, io.queries, io.nq, scanned);
    one_by_one(io, dim, dq.singles, single);
    if (dq.bytes.empty() && dq.floats.empty()) return;
    NearestSink sink(m);
    distance_pass(index, io.queries, dq, rows.mask, sink,
                  [&](int64_t q, std::vector<uint64_t> keys) {
                      io.write(q, sorted_front(keys.data(), int64_t(keys.size()), m));
                  });
}

}  // namespace

// The queries of a batch run on many threads at once: each search runs unrecorded,
// and the batch records the sums over those answered through their bounds.
void exact_batch(const IndexView& index, const BatchIO& io, const RowSet& rows) {
    const IndexView quiet = index.unrecorded();
    SearchStats sums;
    for_each_query_chunk(io, index.dim, [&](const BatchIO& chunk) {
        if (shares_passes(index, rows)) return exact_chunk(quiet, chunk, rows, &sums);
        one_by_one(chunk, index.dim, all_queries(chunk.nq),
                   [&](const float* query) { return exact_keys(quiet, query, chunk.k, rows); });
    });
    index.record(sums);
}

}  // namespace tavrin_l2::detail
