// The pieces a shard of a larger database answers with, so that a coordinator can
// merge shards into exactly what one index over the whole database returns.
//
// A shard is an index built over a contiguous range of the database's rows with the
// whole database's quantisation steps (TavrinL2::build_with_steps), so every lower
// bound and every distance of a row is the one the whole index computes. What is
// left to merge are (value, row) pairs; within a shard the local row order is the
// global one, so every list below is in pair order whichever numbering is used.
//
// Rows of the outputs are per query (row-major, one row per query); unused slots
// hold row -1 and value +inf. Values come out exactly as the searches report them
// (negative zero as zero, any NaN as one quiet NaN). All functions are parallel over
// the queries, give the same bits for any thread count, and throw what the
// searches throw; a row id outside [0, n) throws std::out_of_range before any work.
#pragma once

#include <cstdint>
#include <vector>

#include "tavrin_l2.hpp"

namespace tavrin_l2::shard {

// The index's own rules, for a coordinator that merges shards' lists: the k1 of a
// search over n rows (n * k1_fraction truncated, NaN giving 0 and values beyond 32
// bits saturating; at least k1_min, at most n, never negative), and the order of
// values in (value, row) pairs as unsigned keys (-0 and +0 share a key, every NaN
// takes the largest).
int32_t candidate_count(int32_t n, double k1_fraction, int32_t k1_min);
void orderable_keys(const float* values, int64_t count, uint32_t* keys);

// Stage one for many queries: row q of bounds/ids (width min(k1, n), 0 when the index
// is not built) holds TavrinL2::smallest_bounds(queries + q*dim, k1). With `allowed`
// (a mask of n bytes, as the searches take it), n counts the allowed rows and only
// they are candidates.
int32_t bounds_width(const TavrinL2& index, int32_t k1, const uint8_t* allowed = nullptr);
void smallest_bounds_batch(const TavrinL2& index, const float* queries, int64_t nq, int32_t k1,
                           float* bounds, int32_t* ids, const uint8_t* allowed = nullptr,
                           const SearchOptions& options = {});

// Stage two for many queries: for query q, the exact distances of the rows
// candidates[q*width .. q*width + counts[q]), and of them the min(k, counts[q]) nearest
// in pair order, written to out_ids/out_dists[q*k ..] (padded to k).
void rerank(const TavrinL2& index, const float* queries, int64_t nq, const int32_t* candidates,
            int64_t width, const int32_t* counts, int32_t k, int32_t* out_ids, float* out_dists);

// Both stages in one pass, for a coordinator that cannot tell yet how many of a
// shard's candidates belong to the whole database's k1 set. For every query: its
// width = min(k1, n) smallest bounds in pair order (written to bounds[q*width ..]),
// and the records of their exact re-rank: the candidates that rank among the k
// nearest of the candidates before them, which are the only ones that can be among
// the k nearest of any prefix of the list. Each record is (position in the bound
// list, row, exact distance); records of query q are records[offsets[q] ..
// offsets[q+1]), in list order. `allowed` restricts the candidates as for
// smallest_bounds_batch.
struct Records {
    std::vector<int64_t> offsets;  // nq + 1
    std::vector<int32_t> positions;
    std::vector<int32_t> ids;
    std::vector<float> dists;
};
Records rerank_all(const TavrinL2& index, const float* queries, int64_t nq, int32_t k1, int32_t k,
                   float* bounds, const uint8_t* allowed = nullptr,
                   const SearchOptions& options = {});

// The shard's own answer to a bounded search, for a coordinator that merges answers
// rather than candidates. For every query q:
// - the m = min(k, k1) nearest rows, in pair order and padded with -1 and +inf, of a
//   set of the shard's rows that holds its min(k1, n) candidates (its rows with the
//   smallest (bound, row) pairs, k1 being the whole database's): the candidates
//   themselves, or, from a batch's shared pass, every row whose approximate bound is
//   at most a start cut that provably holds them. The set depends on the rows and the
//   query, never on the thread count. Each row comes with its exact lower bound (+inf
//   in padding);
// - count points: row q of point_bounds/point_counts says, column by column, that
//   every row of the shard whose lower bound is at most point_bounds[c] is among
//   point_counts[c] rows. Unused columns hold NaN and INT32_MAX. A query whose re-rank
//   could not walk in bound order gets no point; its coordinator then asks for the
//   candidates;
// - lower points and a floor, for a coordinator that asked for fewer candidates than
//   the whole database's k1: row q of lower_bounds/lower_counts says that at least
//   lower_counts[c] rows of the shard have a lower bound below lower_bounds[c]
//   (unused: NaN and 0), and every row of the shard outside the set has a lower bound
//   of at least floors[q] (+inf when the set is every row, -inf when nothing is known).
// `allowed` restricts the rows as for smallest_bounds_batch. With through_bounds, a
// batch whose nearest rows lie far closer than most finds them through the bounds: the
// set is then every row of the shard (a floor of +inf). A coordinator that saw most
// of its queries miss that way can spare the shards the try for a while.
struct Answers {
    int32_t width = 0;   // m
    int32_t points = 0;  // columns of point_bounds and point_counts
    std::vector<int32_t> ids;
    std::vector<float> dists;
    std::vector<float> bounds;
    std::vector<float> point_bounds;
    std::vector<int32_t> point_counts;
    int32_t lower_points = 0;  // columns of lower_bounds and lower_counts
    std::vector<float> lower_bounds;
    std::vector<int32_t> lower_counts;
    std::vector<float> floors;  // one per query
};
Answers answers(const TavrinL2& index, const float* queries, int64_t nq, int32_t k1, int32_t k,
                const uint8_t* allowed = nullptr, bool through_bounds = true,
                const SearchOptions& options = {});

// Queries a batch needs to share passes over the rows: fewer run one by one, and those
// never go through the bounds in a shard.
int64_t shared_batch_queries();

}  // namespace tavrin_l2::shard
