// The allowance that makes a lower bound a safe place to stop the re-rank.
//
// The early stop of the re-rank (search/walk.hpp) needs a bound that provably lies
// below the float distance. The index's lower bound is one only up to rounding: the
// basis is orthonormal only up to rounding, norms and projections are rounded, and a
// clamped code is not within half a step of its projection. WalkMargin holds a
// query's proven allowance for all of it (docs/exactness.md §8); rows it does not
// cover (the index's loose rows) are always re-ranked.
#pragma once

#include "bounds/query_prep.hpp"
#include "common/index_view.hpp"

namespace tavrin_l2::detail {

struct WalkMargin {
    bool usable = false;
    // For every row that is not loose: real squared distance >= key value - margin.
    double margin = 0.0;
    double relative = 0.0;  // gamma_{dim+2}: the float distance against the real one
    double tiny = 0.0;      // 2 dim eta: its absolute error from underflow

    // Keys above the returned float belong to rows whose float distance is above
    // `limit` (+inf when nothing can be ruled out).
    float cut_for(float limit) const;
};

// The margin of walk keys whose values are lower bounds of `query` (prepared as
// `prep`) up to key_margin: 0 for exact bounds, the bound filter's margin for its
// approximate bounds.
WalkMargin walk_margin(const IndexView& index, const float* query, const QueryPrep& prep,
                       double key_margin);

}  // namespace tavrin_l2::detail
