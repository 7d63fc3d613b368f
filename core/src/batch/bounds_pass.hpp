// The bound stage of a batch: one shared pass over the codes shortlists every query's
// smallest approximate bounds (the batch's stand-in for each query's own scan), and
// the search through the bounds built on it, which answers the queries whose nearest
// rows lie far closer than most (docs/exactness.md §8.5, §8.6).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "batch/frame.hpp"
#include "bounds/count_points.hpp"
#include "bounds/filters.hpp"
#include "bounds/query_prep.hpp"
#include "bounds/shortlist.hpp"
#include "common/index_view.hpp"
#include "common/row_set.hpp"

namespace tavrin_l2::detail {

// A query of the shared pass: its preparation, bound filter and start cut.
struct BoundedQuery {
    QueryPrep prep;
    BoundFilter filter;
    CutEstimate estimate;
};

// A batch estimates a query's start cut only from this many candidates on: below it
// the shortlist's churn costs less than the sample.
constexpr int64_t kBatchEstimateFrom = 4096;

// Every query of the batch prepared, with its bound filter.
std::vector<BoundedQuery> prepare_bounded(const IndexView& index, const BatchIO& io);

// The shared pass for the queries `which` (all with usable filters): per (row slice,
// query) a shortlist of the `want` smallest approximate bounds of the allowed rows,
// begun at the query's start cut sampled from `estimate_from` candidates on (§4.3,
// stored in its `estimate`; none below). Then
// finish(q, keys, kept_start_cut) for every query, in parallel: its keys from every
// slice, and whether no list ever lowered its cut below the start cut.
using ShortlistFinish =
    std::function<void(int64_t q, std::vector<uint64_t>& keys, bool kept_start_cut)>;
void shortlist_pass(const IndexView& index, const RowSet& rows, const std::vector<int64_t>& which,
                    std::vector<BoundedQuery>& prepared, int32_t want, int64_t estimate_from,
                    const ShortlistFinish& finish);

// The k nearest of the queries `which` (usable filters), found through the bounds where
// that pays, written to io; with k1 >= 0 the k nearest of each query's k1 candidates
// (the bounded search with the re-rank). Returns the queries left to the caller's
// own path, in no set order: all of them when the rows are not the whole index, when
// too few rows would be shortlisted, when over a quarter of the first group missed
// (and for a few batches after that), else those the walk could not answer. A shard
// gives its count points (points[q] for query q of io), filled for the queries answered.
// `sums`, when given, gains what the queries answered here did (every one of them runs
// on its own thread, so the call's statistics are summed here, on the calling thread).
std::vector<int64_t> through_bounds_first(const IndexView& index, const BatchIO& io,
                                          const RowSet& rows, const std::vector<int64_t>& which,
                                          std::vector<BoundedQuery>& prepared, int32_t k,
                                          int32_t k1, CountPoints* points = nullptr,
                                          SearchStats* sums = nullptr);

// Every row within radii[q] of query q, for the queries `which` of a chunk of nq,
// found through the bounds (§8.4) where the query's margin allows it and an even
// sample says few rows lie within reach: found[q] gets the ascending (distance, row)
// keys of each query so answered. Returns the others, for the caller's scan.
std::vector<int64_t> within_through_bounds(const IndexView& index, const float* queries, int64_t nq,
                                           const float* radii, const RowSet& rows,
                                           const std::vector<int64_t>& which,
                                           std::vector<std::vector<uint64_t>>& found);

}  // namespace tavrin_l2::detail
