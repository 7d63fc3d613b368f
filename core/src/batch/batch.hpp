// Batches: many queries served by one pass over the database (frame.hpp). Row i of
// the output equals the single search of query i with the configured k replaced by
// io.k.
//
// Each block of rows is widened to int16 pairs once, then scored against the queries
// sixteen at a time by one integer kernel (pair_dots, queries in lanes); a tail kernel
// turns the dots into each query's filter values and compares them with its running
// cut. Almost every (row, query) pair ends at that compare; the few that pass go to
// the query's own state (a heap of exact keys, or a shortlist of approximate bounds
// settled later), exactly as in the single-query searches.
//
// Queries the filters cannot certify, and whole batches with the filters switched
// off, run one by one on the single-query paths, in parallel over the queries. Those
// run unrecorded: a batch records only the sums over the queries it answered through
// their bounds.
#pragma once

#include "batch/frame.hpp"
#include "bounds/count_points.hpp"
#include "common/index_view.hpp"
#include "common/row_set.hpp"

namespace tavrin_l2::detail {

// Over the whole index the queries share passes over the database; over a list of
// rows each query runs its single search, in parallel over the queries.
void exact_batch(const IndexView& index, const BatchIO& io, const RowSet& rows);
// A shard of a larger database gives shard_k1 >= 0, the k1 of the whole database, and
// may ask for every query's count points (points[0 .. io.nq)); without through_bounds
// no query is searched through the bounds first.
void bounded_batch(const IndexView& index, const BatchIO& io, const RowSet& rows,
                   int32_t shard_k1 = -1, CountPoints* points = nullptr,
                   bool through_bounds = true);

// Every row of `rows` within radii[q] of query q, in query order, until max_results
// rows are kept (negative: no cap).
RangeResults range_batch(const IndexView& index, const float* queries, int64_t nq,
                         const float* radii, const RowSet& rows, int64_t max_results);

}  // namespace tavrin_l2::detail
