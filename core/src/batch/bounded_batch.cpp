// The bounded batch: the single search's sequence with one shared pass over the codes
// in place of each query's own scan. Close neighbours are found through the bounds
// first (§8.6); the others' shortlists are settled (or their whole start cut walked)
// exactly as a single search settles its own, so every row equals its single search.
#include <algorithm>
#include <cmath>

#include "batch/batch.hpp"
#include "batch/bounds_pass.hpp"
#include "bounds/shortlist.hpp"
#include "search/bounded_search.hpp"

namespace tavrin_l2::detail {
namespace {

// Shortlists of one chunk of queries may hold about this many bytes.
constexpr int64_t kShortlistBudget = int64_t(256) << 20;

// Bounded search of the queries `which` (all with usable filters), the sequence of the
// single search with one shared pass in place of each query's scan. Returns the
// queries it could not settle, for the single path.
std::vector<int64_t> bounded_shared(const IndexView& index, const BatchIO& io, const RowSet& rows,
                                    const std::vector<int64_t>& which,
                                    std::vector<BoundedQuery>& prepared, int32_t want, int32_t m,
                                    CountPoints* points) {
    // Settle each query as the single search does; a missed start cut, or margins
    // that do not add up, send the query down the single path instead.
    std::vector<char> redo(static_cast<size_t>(io.nq), 0);
    shortlist_pass(index, rows, which, prepared, want, kBatchEstimateFrom,
                   [&](int64_t q, std::vector<uint64_t>& keys, bool kept_start_cut) {
                       const BoundedQuery& b = prepared[size_t(q)];
                       // Shortlists that kept `want` rows at or below their start estimate, and
                       // never had to lower their start cut, hold exactly the rows at or below that
                       // cut, and so the k1 candidates: a set that does not depend on how the rows
                       // were sliced (§8.7).
                       const float start_cut = b.estimate.start_cut;
                       const bool whole_cut = kept_start_cut && start_cut < INFINITY &&
                                              estimate_held(keys, b.estimate, want);
                       const auto answer = answer_from_shortlist(
                           index, io.queries + q * index.dim, b.prep, b.filter, keys, b.estimate,
                           start_cut, whole_cut, want, m, points ? points + q : nullptr);
                       if (answer)
                           io.write(q, *answer);
                       else
                           redo[size_t(q)] = 1;
                   });
    std::vector<int64_t> again;
    for (int64_t q : which)
        if (redo[size_t(q)]) again.push_back(q);
    return again;
}

// The bounded batch over `rows`, k1 from their number (or the shard's); with `share`,
// its shared pass walks every row of the index and scores only those the rows' mask
// allows, else each query runs its single search. A shard also gets every query's count
// points (points[0 .. io.nq)).
void bounded_chunk(const IndexView& index, const BatchIO& io, const RowSet& rows, bool share,
                   int32_t shard_k1, CountPoints* points, bool through_bounds, SearchStats* sums) {
    const int32_t dim = index.dim;
    const int64_t n = rows.count;
    const int32_t k1 =
        shard_k1 >= 0 ? int32_t(std::min<int64_t>(shard_k1, n))
                      : candidate_count(int32_t(n), index.config.k1_fraction, index.config.k1_min);
    const int32_t m = std::max(0, std::min(io.k, k1));
    const int32_t want = index.config.postfilter ? k1 : m;
    const auto single_of = [&](int64_t q) {
        SearchResult counters;
        if (n == 0) return std::vector<uint64_t>{};
        if (!points)
            return bounded_keys(index, io.queries + q * dim, nullptr, io.k, rows, counters);
        const ShardRequest request{k1, points + q};
        return bounded_keys(index, io.queries + q * dim, nullptr, io.k, rows, counters, &request);
    };
    const auto one_at_a_time = [&](const std::vector<int64_t>& which) {
        parallel_for_each(int64_t(which.size()), [&](int64_t i) {
            const int64_t q = which[size_t(i)];
            io.write(q, single_of(q));
        });
    };

    const bool shared =
        share && n > 0 && m > 0 && want < n && index.filters && io.nq >= kMinSharedQueries;
    if (!shared) {
        one_at_a_time(all_queries(io.nq));
        return;
    }
    std::vector<BoundedQuery> prepared = prepare_bounded(index, io);
    std::vector<int64_t> usable, singles;
    for (int64_t q = 0; q < io.nq; ++q)
        (prepared[size_t(q)].filter.usable ? usable : singles).push_back(q);
    one_at_a_time(singles);
    // Nearest rows far closer than most are found through the bounds, without the
    // k1 candidates (§8.6); a shard's answer is then the nearest of all its rows.
    if (index.config.postfilter && through_bounds)
        usable = through_bounds_first(index, io, rows, usable, prepared, m, k1, points, sums);

    // Chunks of queries whose shortlists fit the budget, in whole groups.
    const int64_t per_query = Shortlist::capacity_for(want) * 8 * team_size();
    const int64_t chunk = std::max<int64_t>(kLanes, kShortlistBudget / per_query / kLanes * kLanes);
    for (size_t c0 = 0; c0 < usable.size(); c0 += size_t(chunk)) {
        const std::vector<int64_t> part(
            usable.begin() + c0, usable.begin() + std::min(usable.size(), c0 + size_t(chunk)));
        one_at_a_time(bounded_shared(index, io, rows, part, prepared, want, m, points));
    }
}

}  // namespace

void bounded_batch(const IndexView& index, const BatchIO& io, const RowSet& rows, int32_t shard_k1,
                   CountPoints* points, bool through_bounds) {
    const bool share = shares_passes(index, rows);
    const IndexView quiet = index.unrecorded();
    SearchStats sums;
    for_each_query_chunk(io, index.dim, [&](const BatchIO& chunk) {
        const int64_t first = (chunk.queries - io.queries) / std::max(index.dim, 1);
        bounded_chunk(quiet, chunk, rows, share, shard_k1, points ? points + first : nullptr,
                      through_bounds, &sums);
    });
    index.record(sums);
}

}  // namespace tavrin_l2::detail
