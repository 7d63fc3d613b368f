// Exact searches that read only the rows their bounds cannot rule out: one pass over
// the codes (72 bytes a row by default, against the row's 128), then exact distances
// for the rows whose certified bound allows a distance within reach. Each answers as
// its scan does, bit for bit, and steps aside for the scan when the bounds would
// leave too many rows.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "bounds/count_points.hpp"
#include "bounds/filters.hpp"
#include "bounds/query_prep.hpp"
#include "bounds/select_bounds.hpp"
#include "common/index_view.hpp"
#include "common/row_set.hpp"
#include "search/walk.hpp"

namespace tavrin_l2::detail {

// The (distance, row) keys of every row whose distance is at most radius_sq,
// ascending, as keys_within gives them; nullopt when the bounds would leave too many
// rows to read (a scan is then cheaper) or cannot be certified for this query
// (docs/exactness.md §8.4).
std::optional<std::vector<uint64_t>> keys_within_by_bounds(const IndexView& index,
                                                           const float* query, float radius_sq,
                                                           const RowSet& rows);

// The min(k, n) nearest (distance, row) keys, ascending, as exact_keys gives them, for
// the query prepared as `prep` (without a given norm); nullopt when the walk reaches
// rows the pass did not keep (the next few searches of the index then scan without
// trying), or when the bounds cannot be certified (docs/exactness.md §8.5). With
// k1 >= 0, the k nearest of the k1 rows with the smallest bounds, as the bounded
// search with the re-rank gives them (§8.6). Which sets of allowed rows try,
// through_bounds_rows says. `tried`, when given, receives the shortlist the pass made,
// for a caller that needs the same smallest bounds after a miss.
std::optional<std::vector<uint64_t>> exact_keys_by_bounds(const IndexView& index,
                                                          const float* query, const QueryPrep& prep,
                                                          int32_t k, const RowSet& rows,
                                                          int32_t k1 = -1,
                                                          Shortlisted* tried = nullptr);

// What the searches through the bounds need of a query: its preparation, its bound
// filter and the walk's margin for the filter's approximate bounds.
struct QueryBounds {
    QueryPrep prep;
    BoundFilter filter;
    WalkMargin margin;
};
// Nullopt when the filter or the margin cannot certify the query.
std::optional<QueryBounds> bounds_of_query(const IndexView& index, const float* query);
std::optional<QueryBounds> bounds_of_query(const IndexView& index, const float* query,
                                           const QueryPrep& prep);

// The index's count of searches that leave the bounds alone after one missed: whether
// this one does (taking one from the count when so), and setting it after a miss. It
// changes only the time a search takes, never its answer.
bool skips_the_bounds(const IndexView& index);
void skip_the_bounds(const IndexView& index, int32_t searches);

// Whether reading `count` rows one by one, each at row_cost times what a scan pays
// for it, costs more than a scan of n rows does (with room to spare: twice over).
bool too_many_to_read(int64_t count, int64_t n, int64_t row_cost);

// Whether an even sample of n rows says that few enough of them to read one by one,
// each at row_cost times its share of a scan, have an approximate bound at most
// `cut`; true when n is too small to sample.
bool few_rows_at_most(const IndexView& index, const QueryPrep& prep, const BoundFilter& f,
                      float cut, int64_t n, int64_t row_cost);

// The (distance, row) keys of the candidates (in any order, each once) whose distance
// is at most radius_sq, ascending.
std::vector<uint64_t> keys_within_of(const IndexView& index, const float* query,
                                     const std::vector<int32_t>& candidates, float radius_sq);

// How many of the smallest approximate bounds a search of the k nearest of the rows
// shortlists through the bounds (at most k1 when k1 >= 0, and an eighth of the rows);
// 0 when it would not pay: an exact search (k1 < 0) of a set of allowed rows under a
// quarter of the index reads the set's rows, which costs less than a pass over
// every row's codes or gathering the set's. A bounded search reads codes anyway.
int64_t through_bounds_rows(const IndexView& index, const RowSet& rows, int32_t k, int32_t k1 = -1);

// Every loose row of the set, ascending: rows the walk always re-ranks.
std::vector<int32_t> loose_rows_of(const IndexView& index, const RowSet& rows);

// The k nearest from a query's shortlist of its `want` smallest approximate bounds
// (each within key_margin of the exact bound; `margin` is the walk's for them), as
// exact_keys_by_bounds finds them, after re-ranking every row of `loose`; nullopt when
// the walk reaches the shortlist's edge, or a loose row of uncertain standing among
// the k1 candidates is in the answer. Adds the rows re-ranked to `walked`. A shard
// gives `points`: they then count its rows from the shortlist, with a floor of +inf,
// since the answer is the nearest of all of them.
std::optional<std::vector<uint64_t>> nearest_from_shortlist(
    const IndexView& index, const float* query, const WalkMargin& margin,
    const std::vector<uint64_t>& keys, double key_margin, int64_t want, int32_t k, int32_t k1,
    const std::vector<int32_t>& loose, int64_t& walked, CountPoints* points);

}  // namespace tavrin_l2::detail
