// The early stop of the re-rank: the candidates are walked in lower-bound order and
// the walk stops once no row left can come closer than the current m-th nearest. Its
// keys' values are lower bounds up to the query's WalkMargin (bounds/walk_margin.hpp);
// rows the margin does not cover (the index's loose rows) are always re-ranked. The
// answer is the full re-rank's, bit for bit.
#pragma once

#include <cstdint>
#include <vector>

#include "bounds/walk_margin.hpp"
#include "common/index_view.hpp"
#include "common/select.hpp"
#include "search/distances.hpp"

namespace tavrin_l2::detail {

// The m nearest rows of the candidates it is given, walked in order of their keys'
// values. Candidates may come in several sets: the stop rule holds across them, since
// the cut only falls. Every candidate must be given once.
class Walker {
public:
    Walker(const IndexView& index, const float* query, const WalkMargin& margin, int32_t m);

    // Walks (value, row) keys, reordered here: re-ranks the others in order of value
    // until none left can beat the m-th distance, and (loose_first) every loose row.
    // Without loose_first the caller re-ranks the loose rows itself.
    //
    // With enough >= 0, the keys are a set that holds the `enough` rows with the
    // smallest exact (value, row) pairs, each value within key_margin of the exact one,
    // and only those rows count: the walk also passes over keys whose value shows they
    // cannot be among them (docs/exactness.md §8.7).
    void walk(std::vector<uint64_t>& keys, bool loose_first, int64_t enough = -1,
              double key_margin = 0.0);
    // Re-ranks the given rows, whatever their bounds.
    void rerank(const int32_t* rows, int64_t count);
    // Keys with a value above this belong to rows that cannot enter the answer (+inf
    // until m distances are known).
    float cut() const;
    // The m smallest (distance, row) keys re-ranked so far, ascending.
    std::vector<uint64_t> answer() const;
    // How many of them there are: m once m rows were re-ranked.
    size_t answer_size() const { return top_.keys().size(); }

    int64_t walked = 0;  // rows re-ranked

private:
    void rerank_keys(const uint64_t* keys, int64_t count);

    const IndexView& index_;
    DistanceQuery query_;
    WalkMargin margin_;
    int32_t m_;
    TopKeys top_;
    std::vector<int32_t> rows_;
    std::vector<uint64_t> scored_;
};

// The m nearest (distance, row) keys among the rows of `keys` ((walk value, row)
// keys, reordered here), ascending: what the re-rank of every one of them gives (with
// enough >= 0, of a set of them that holds the `enough` smallest, as Walker::walk).
// Adds the rows it computed a distance for to `walked`.
std::vector<uint64_t> walk_nearest(const IndexView& index, const float* query,
                                   std::vector<uint64_t>& keys, const WalkMargin& margin, int32_t m,
                                   int64_t& walked, int64_t enough = -1, double key_margin = 0.0);

}  // namespace tavrin_l2::detail
