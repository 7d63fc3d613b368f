// The bounded search of one query: the bound stage selects k1 candidates, and the
// re-rank orders them by exact distance (or, with postfilter off, the best bounds
// are the answer).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <tavrin_l2/tavrin_l2.hpp>

#include "bounds/count_points.hpp"
#include "bounds/select_bounds.hpp"
#include "common/index_view.hpp"

namespace tavrin_l2::detail {

// Candidates kept after the bound stage: n * k1_fraction truncated (NaN gives 0, values
// beyond 32 bits saturate), at least k1_min, at most n, never negative.
int32_t candidate_count(int32_t n, double k1_fraction, int32_t k1_min);

// The candidate count of a search over the index's rows.
int32_t candidates_of(const IndexView& index);

// What a shard of a larger database asks of its bounded search (shard.hpp): the k1 of
// the whole database in place of its own, and the count points of its answer.
struct ShardRequest {
    int32_t k1;
    CountPoints* points;
};

// The m = min(k, k1) best (value, row) keys of one search over `rows`, ascending, with
// k1 from the number of rows (or the shard's); fills the counters of `res`.
// precomputed_norm may be null.
std::vector<uint64_t> bounded_keys(const IndexView& index, const float* query,
                                   const float* precomputed_norm, int32_t k, const RowSet& rows,
                                   SearchResult& res, const ShardRequest* shard = nullptr);

// What the bounded search answers from a query's shortlist of its k1 smallest
// approximate bounds (`keys`, made with `filter`): when the keys are the whole cut at
// start_cut, the nearest rows of that set, if a count shows they lie among the
// candidates (a shard, giving `points`, leaves the count to its coordinator);
// otherwise the shortlist settled into the candidates and their best m. `estimate` is
// the start cut the shortlists began with, when the caller did not already scan again
// after it missed ({} for none). Nullopt when the margins cannot settle it: the caller
// then takes the plain selection. Single searches and batches both come here.
std::optional<std::vector<uint64_t>> answer_from_shortlist(
    const IndexView& index, const float* query, const QueryPrep& prep, const BoundFilter& filter,
    std::vector<uint64_t>& keys, const CutEstimate& estimate, float start_cut, bool whole_cut,
    int32_t k1, int32_t m, CountPoints* points);

// The search's answer from its selected rows: with the re-rank, the m nearest of them
// (walked in bound order with the early stop when the selection allows it); without,
// the m smallest of their bound keys. Ascending. `prep` is the query's preparation.
// With `points`, also the count points of the walked keys (none when the re-rank did
// not walk); every_row >= 0 says the selection is all of that many rows.
std::vector<uint64_t> best_of_selection(const IndexView& index, const float* query,
                                        const QueryPrep& prep, Selection& selection, int32_t m,
                                        CountPoints* points = nullptr, int64_t every_row = -1);

// The m nearest of a set of the rows of `keys` ((approximate bound, row) keys within
// key_margin of the exact bounds, reordered here) that holds the k1 candidates, given
// that the keys hold them and every row outside the keys has an approximate bound
// above `outside_above`; with `points`, their count points too. These are the
// candidates' own m nearest if within_candidates says so; a shard's coordinator
// checks that across shards (docs/distributed.md). nullopt when the walk's margin is
// not usable.
std::optional<std::vector<uint64_t>> nearest_of_superset(
    const IndexView& index, const float* query, const QueryPrep& prep, std::vector<uint64_t>& keys,
    double key_margin, float outside_above, int32_t m, int32_t k1, CountPoints* points);

// Whether every row of `answer` lies among the k1 rows with the smallest (bound, row)
// pairs: true when the rows whose exact bound is at most the largest of the answer's
// number at most k1, counted from the keys as nearest_of_superset takes them.
bool within_candidates(const IndexView& index, const QueryPrep& prep,
                       const std::vector<uint64_t>& answer, const std::vector<uint64_t>& keys,
                       double key_margin, float outside_above, int32_t k1);

}  // namespace tavrin_l2::detail
